// Point-stream intake over loopback: a card thread sends precomputed point packets
// (12 channels with time stamps) at full speed, keeps them until acknowledged and
// resends what is requested; the main thread takes them through a PointStream into a
// Capture. Baseline: a bare recvmmsg drain of the same traffic. The same again with the
// card sending segmented bursts and the host receiving them coalesced, against the bare
// drain of single datagrams and the in-memory intake. Then the same with injected loss,
// both ways, compared with the loss-free runs.
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>

#include "bench_memory_intake.hpp"
#include "bench_points.hpp"
#include "kestrix/capture.hpp"
#include "kestrix/stream.hpp"
#include "platform/memory.hpp"
#include "platform/segment_posix.hpp"
#include "platform/udp.hpp"

namespace kestrix::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::size_t kTemplates = 1024;  // distinct payloads, reused round robin
constexpr std::size_t kBatch = 32;
constexpr std::size_t kMaxBurst = 64;

struct Traffic {
    std::size_t beats;
    std::uint32_t packets;  // group 0 data packets, then one group 1 end packet
    // Unacknowledged packets the card may have out: within what the host's receive
    // buffer holds (8 MiB here: about 3600 datagrams of 1464 bytes, 500 of 8016 bytes),
    // so that a card that keeps pace with its acknowledgements never overruns it.
    std::uint32_t window;
};

constexpr int kRepeats = 5;             // runs of each kind; the best of each is compared

class Card {
public:
    // segmented: runs of packets of one size leave in one segmented send (up to 64
    // datagrams), which the system splits, or hands whole to a coalescing receiver.
    Card(const Traffic& traffic, double loss, bool flow_control, bool segmented = false)
        : traffic_(traffic),
          ppp_(points_per_packet(traffic.beats)),
          loss_(loss),
          flow_control_(flow_control),
          burst_(segmented ? std::min<std::size_t>(kMaxBurst, 65507 / datagram_size(points_per_packet(traffic.beats)))
                           : 1) {
        socket_ = platform::UdpSocket::open().value();
        socket_.bind({kLoopback, 0}).value();
        (void)socket_.set_send_buffer(std::size_t{8} << 20);
        socket_.set_read_timeout(0us).value();
        const std::size_t size = datagram_size(ppp_);
        templates_.resize(kTemplates * size);
        for (std::size_t k = 0; k < kTemplates; ++k)
            write_points(&templates_[k * size], 0, static_cast<std::uint32_t>(k * ppp_), ppp_, false, false);
    }
    ~Card() { stop(); }

    std::uint16_t port() const { return socket_.local_endpoint().value().port; }
    void start(platform::Endpoint host) {
        host_ = host;
        thread_ = std::thread([this] { serve(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t resent() const { return resent_; }

private:
    // Header of packet seq (points taken from its template); the payload stays shared.
    void header(std::uint8_t* h, std::uint32_t seq, bool resend) const {
        const std::uint32_t data = traffic_.packets;
        if (seq == data) {
            const auto end = group1_end(seq);
            std::memcpy(h, end.data(), 32);
            h[6] = resend ? kFlagRetransmitted : 0;
            return;
        }
        const std::size_t size = datagram_size(ppp_);
        std::memcpy(h, &templates_[(seq % kTemplates) * size], 32);
        const auto first = static_cast<std::uint32_t>(seq * ppp_);
        store_u32(h + 8, seq);
        store_u32(h + 16, first);
        h[6] = resend ? kFlagRetransmitted : 0;
        if (seq + 1 == data) h[23] |= 0x80;
        const std::uint64_t time0 = kTime0 + std::uint64_t{first} * kDelta - kDelta;
        store_u64(h + 24, time0 | (std::uint64_t{kMask} << 52));
    }

    bool lose() {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        return static_cast<double>(rng_ % 1'000'000) < loss_ * 1e6;
    }

    void read_control() {
        std::uint8_t buf[1024];
        for (;;) {
            platform::Endpoint from;
            auto got = socket_.recv_from(buf, from);
            if (!got) return;
            if (*got < 16) continue;
            if (buf[5] == TYPE_ACK) {
                const std::uint32_t seq = load_u32(buf + 8);
                if (seq_at_or_after(seq, acked_)) acked_ = seq;
            } else if (buf[5] == TYPE_NACK) {
                const std::uint32_t runs = load_u32(buf + 8);
                for (std::uint32_t k = 0; k < runs && 16 + 8 * k + 8 <= *got; ++k) {
                    const std::uint32_t first = load_u32(buf + 16 + 8 * k);
                    for (std::uint32_t i = 0; i < load_u16(buf + 20 + 8 * k); ++i)
                        if (!seq_at_or_after(first + i, next_)) resend_.push_back(first + i);
                }
            }
        }
    }

    void serve() {
        const std::size_t size = datagram_size(ppp_);
        const std::uint32_t total = traffic_.packets + 1;
        // Up to kBatch sends of up to burst_ packets each: a header and a payload per packet.
        std::vector<std::array<std::uint8_t, 32>> headers(kBatch * burst_);
        std::vector<iovec> iov(kBatch * burst_ * 2);
        std::uint8_t tail[64] = {};
        write_prefix(tail, TYPE_TAIL_REPORT);
        store_u32(tail + 8, total);
        mmsghdr msgs[kBatch];
        alignas(cmsghdr) char control[kBatch][platform::kSegmentControlBytes];
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(host_.addr);
        to.sin_port = htons(host_.port);
        auto last_tail = Clock::now();
        while (!stop_) {
            read_control();
            std::size_t n = 0, packets = 0, in_burst = 0;
            bool burst_open = false;
            while (n < kBatch &&
                   (!resend_.empty() || (next_ != total && (!flow_control_ || next_ - acked_ < traffic_.window)))) {
                bool resend = !resend_.empty();
                std::uint32_t seq = 0;
                if (resend) {
                    seq = resend_.back();
                    resend_.pop_back();
                    ++resent_;
                } else {
                    seq = next_++;
                }
                if (lose()) continue;
                const bool end = seq == traffic_.packets;
                // The end packet is shorter: it closes a burst and goes alone.
                if (burst_open && (end || in_burst == burst_)) {
                    ++n;
                    burst_open = false;
                    if (n == kBatch) {  // no room left in this round: the packet waits
                        if (resend) {
                            resend_.push_back(seq);
                            --resent_;
                        } else {
                            --next_;
                        }
                        break;
                    }
                }
                if (!burst_open) {
                    msgs[n] = {};
                    msgs[n].msg_hdr.msg_name = &to;
                    msgs[n].msg_hdr.msg_namelen = sizeof to;
                    msgs[n].msg_hdr.msg_iov = &iov[packets * 2];
                    burst_open = true;
                    in_burst = 0;
                }
                header(headers[packets].data(), seq, resend);
                iov[packets * 2] = {headers[packets].data(), 32};
                iov[packets * 2 + 1] = {end ? nullptr : &templates_[(seq % kTemplates) * size + 32], end ? 0 : size - 32};
                msgs[n].msg_hdr.msg_iovlen += 2;
                ++packets;
                ++in_burst;
                if (end) {
                    ++n;
                    burst_open = false;
                }
            }
            if (burst_open) ++n;
            for (std::size_t i = 0; i < n; ++i) {
                msghdr& h = msgs[i].msg_hdr;
                if (burst_ == 1 || h.msg_iovlen == 2) continue;
                platform::segmented_send(h, control[i], static_cast<std::uint16_t>(size));
            }
            for (std::size_t sent = 0; sent < n && !stop_;) {
                const int got = ::sendmmsg(socket_.native_handle(), msgs + sent, static_cast<unsigned>(n - sent), 0);
                if (got > 0)
                    sent += static_cast<std::size_t>(got);
                else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS)
                    std::abort();
            }
            if (n == 0) {
                // Everything out: report the end now and then, so that lost last packets are asked for.
                if (next_ == total && flow_control_ && Clock::now() - last_tail >= 1ms) {
                    (void)socket_.send_to({tail, sizeof tail}, host_);
                    last_tail = Clock::now();
                }
                // Wait for acknowledgements or requests without taking the receiver's core.
                pollfd pfd{socket_.native_handle(), POLLIN, 0};
                (void)::poll(&pfd, 1, 1);
            }
        }
    }

    Traffic traffic_;
    std::size_t ppp_;
    double loss_;
    bool flow_control_;
    std::size_t burst_;
    platform::UdpSocket socket_;
    platform::Endpoint host_;
    std::vector<std::uint8_t> templates_;
    std::vector<std::uint32_t> resend_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::uint32_t next_ = 0;
    std::uint32_t acked_ = 0;
    std::uint64_t rng_ = 0x9E3779B97F4A7C15ull;
    std::uint64_t resent_ = 0;
};

struct NoRegisters final : RegisterAccess {
    Result<std::vector<std::uint32_t>> read_many(std::uint16_t, std::size_t) override {
        return std::vector<std::uint32_t>{0, 0};
    }
    Result<std::vector<std::uint32_t>> write_many(std::span<const RegEntry>) override {
        return fail(Error::device(""));
    }
};

platform::UdpSocket host_socket(bool coalesce = false) {
    auto s = platform::UdpSocket::open().value();
    (void)s.set_recv_buffer(std::size_t{64} << 20);
    if (coalesce && !s.enable_coalescing()) {
        fmt::print("  the system does not coalesce UDP receives\n");
        std::exit(1);
    }
    s.bind({kLoopback, 0}).value();
    s.set_read_timeout(1ms).value();
    return s;
}

struct Measured {
    double seconds = 0;
    double cpu_seconds = 0;  // of the receiving thread
    std::uint64_t bytes = 0;
    std::uint64_t points = 0;
    std::uint64_t datagrams = 0;
    StreamStats stats;
    std::uint64_t resent = 0;
};

// How a bare drain takes the traffic.
enum class Drain { Drop, Keep, Coalesced };

// Bare drain: every datagram received with recvmmsg, no acknowledgements. Dropped
// (the slots reused); or kept, each landed after the one before in memory that holds
// the whole run and is faulted in beforehand, as a capture's room is: the least that
// any intake keeping the data must do; or sent in segmented bursts and received
// coalesced (dropped), each receive then counting the datagrams of its segment size.
Measured drain(const Traffic& traffic, Drain how) {
    const bool keep = how == Drain::Keep, coalesced = how == Drain::Coalesced;
    auto host = host_socket(coalesced);
    Card card(traffic, 0, false, coalesced);
    const std::size_t slot_count = coalesced ? 16 : 64;
    // Every datagram of this traffic fits a slot of this size (the end packet is smaller).
    const std::size_t stride =
        coalesced ? platform::kMaxCoalesced : (datagram_size(points_per_packet(traffic.beats)) + 63) & ~std::size_t{63};
    std::vector<std::uint8_t> buffer((keep ? traffic.packets + 1 + slot_count : slot_count) * stride);
    if (keep) platform::prefault(buffer.data(), buffer.size());
    std::vector<platform::RecvSlot> slots(slot_count);
    std::size_t landed = 0;
    const auto place = [&] {
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = {&buffer[(landed + i) * stride], stride};
    };
    place();
    Measured m;
    const auto start = Clock::now();
    const auto cpu_start = ThreadCpuClock::now();
    auto last = start;
    card.start(host.local_endpoint().value());
    while (m.datagrams < traffic.packets + 1 && Clock::now() - last < 100ms) {
        auto got = host.recv_batch(slots);
        if (!got) continue;
        last = Clock::now();
        for (std::size_t i = 0; i < *got; ++i) {
            m.bytes += slots[i].length;
            m.datagrams += slots[i].segment ? (slots[i].length + slots[i].segment - 1) / slots[i].segment : 1;
        }
        if (keep) {
            landed += *got;
            place();
        }
    }
    m.seconds = std::chrono::duration<double>(last - start).count();
    m.cpu_seconds = std::chrono::duration<double>(ThreadCpuClock::now() - cpu_start).count();
    return m;
}

// The stream into a capture; every point is checked afterwards.
Measured intake(const Traffic& traffic, double loss, bool coalesced) {
    auto host = host_socket(coalesced);
    NoRegisters regs;
    Card card(traffic, loss, true, coalesced);
    auto stream = PointStream::open(regs, host, kLoopback, card.port()).value();
    const std::size_t ppp = points_per_packet(traffic.beats);
    // As acquire does: room for the run made before it starts.
    Capture capture;
    capture.prepare(0, kMask, true, std::uint64_t{traffic.packets} * ppp);
    const auto start = Clock::now();
    const auto cpu_start = ThreadCpuClock::now();
    card.start(host.local_endpoint().value());
    while (!stream.both_ended()) {
        auto got = stream.recv_view(100ms);
        if (!got) {
            fmt::print("  stream error: {}\n", got.error().display());
            std::abort();
        }
        if (*got != nullptr && !capture.add(**got)) std::abort();
        if (*got == nullptr && Clock::now() - start > 60s) {
            fmt::print("  run did not end\n");
            std::abort();
        }
    }
    const auto end = Clock::now();
    Measured m;
    m.seconds = std::chrono::duration<double>(end - start).count();
    m.cpu_seconds = std::chrono::duration<double>(ThreadCpuClock::now() - cpu_start).count();
    m.stats = stream.stats();
    m.bytes = m.stats.bytes;
    m.datagrams = m.stats.packets;
    m.points = capture.points(0);
    stream.close();
    card.stop();
    m.resent = card.resent();

    // Every point present and equal to what the card sent.
    const std::uint64_t n = std::uint64_t{traffic.packets} * ppp;
    if (capture.points(0) != n || capture.points(1) != 0) std::abort();
    // The payload templates repeat every kTemplates packets.
    const auto times = capture.times(0);
    std::span<const std::int16_t> cols[12];
    for (int ch = 0; ch < 12; ++ch) cols[ch] = *capture.column(0, ch);
    for (std::uint64_t p = 0; p < n; ++p) {
        if (times[p] != kTime0 + p * kDelta) std::abort();
        const std::uint64_t q = p % (kTemplates * ppp);
        for (std::size_t ch = 0; ch < 12; ++ch)
            if (cols[ch][p] != signal(q, ch)) std::abort();
    }
    return m;
}

// Bytes per second; 0 for a run not made.
double rate(const Measured& m) { return m.seconds > 0 ? static_cast<double>(m.bytes) / m.seconds : 0; }

void report(const char* what, const Measured& m) {
    fmt::print("  {:<30} {:7.1f} MB/s, {:6.3f} M packets/s", what, static_cast<double>(m.bytes) / m.seconds / 1e6,
               static_cast<double>(m.datagrams) / m.seconds / 1e6);
    if (m.points != 0) fmt::print(", {:6.1f} M points/s", static_cast<double>(m.points) / m.seconds / 1e6);
    fmt::print("; receiving thread busy {:.0f} % ({:.2f} us of CPU per datagram)\n", 100 * m.cpu_seconds / m.seconds,
               1e6 * m.cpu_seconds / static_cast<double>(m.datagrams));
}

void run(const Traffic& traffic) {
    const std::size_t ppp = points_per_packet(traffic.beats);
    fmt::print("{}-beat packets ({} bytes, {} points), {} packets ({:.1f} M points per run), card window {}:\n",
               traffic.beats, datagram_size(ppp), ppp, traffic.packets,
               static_cast<double>(traffic.packets) * static_cast<double>(ppp) / 1e6, traffic.window);
    // Alternate runs of every kind, so that all meet the same conditions on a shared machine.
    Measured bare, kept, clean, bare_coalesced, coalesced;
    const auto keep_best = [](const Measured& m, Measured& best) {
        if (rate(m) > rate(best)) best = m;
    };
    const auto drained = [&](const Measured& b, Measured& best) {
        if (b.datagrams < traffic.packets + 1)
            fmt::print("  (a drain lost {} datagrams: the card outran it)\n", traffic.packets + 1 - b.datagrams);
        keep_best(b, best);
    };
    for (int r = 0; r < kRepeats; ++r) {
        drained(drain(traffic, Drain::Drop), bare);
        drained(drain(traffic, Drain::Keep), kept);
        keep_best(intake(traffic, 0, false), clean);
        drained(drain(traffic, Drain::Coalesced), bare_coalesced);
        keep_best(intake(traffic, 0, true), coalesced);
    }
    const double memory = memory_intake_rate(prepare(traffic.beats, std::size_t{8} << 20));
    fmt::print("  best of {} runs each:\n", kRepeats);
    report("bare recvmmsg drain:", bare);
    report("drain keeping every datagram:", kept);
    report("stream into a capture:", clean);
    report("bare drain, coalesced:", bare_coalesced);
    report("stream, coalesced:", coalesced);
    fmt::print("  parse + reorder + capture in memory: {:7.1f} MB/s per core of CPU\n", memory / 1e6);
    const double ratio = rate(clean) / rate(bare);
    fmt::print(
        "  ratio to the bare drain: {:.2f} (target at least 0.9: {}); every point received and checked; "
        "{} requests, {} resent\n",
        ratio, ratio >= 0.9 ? "met" : "NOT met", clean.stats.nack_datagrams, clean.resent);
    const double cost = clean.cpu_seconds / static_cast<double>(clean.bytes);
    const double bare_cost = bare.cpu_seconds / static_cast<double>(bare.bytes);
    const double kept_cost = kept.cpu_seconds / static_cast<double>(kept.bytes);
    fmt::print("  CPU cost per byte, bare drain / stream into a capture: {:.2f}; drain keeping every datagram / "
               "stream into a capture: {:.2f}\n", bare_cost / cost, kept_cost / cost);
    const double gain = rate(coalesced) / rate(bare);
    const double target = traffic.beats <= 180 ? 3.0 : 1.5;
    fmt::print("  coalesced stream / bare drain of single datagrams: {:.2f} (target at least {:.1f}: {}); "
               "/ in-memory intake: {:.2f} (target at least 0.7: {})\n",
               gain, target, gain >= target ? "met" : "NOT met", rate(coalesced) / memory,
               rate(coalesced) / memory >= 0.7 ? "met" : "NOT met");
    // The stream has no thread of its own: one thread receives and takes in, so the
    // system's share of a coalesced receive and the in-memory intake add up.
    const double system_share = bare_coalesced.cpu_seconds / static_cast<double>(bare_coalesced.bytes);
    const double intake_share = 1 / memory;
    fmt::print("  CPU per byte, system's coalesced receive / in-memory intake: {:.2f}; so one thread doing both "
               "reaches at most {:.2f} of the in-memory intake\n",
               system_share / intake_share, intake_share / (system_share + intake_share));
    for (const double loss : {0.01, 0.05}) {
        for (const bool coalesce : {false, true}) {
            const Measured lossy = intake(traffic, loss, coalesce);
            const std::string label = fmt::format("with {:.0f} % loss{}:", loss * 100, coalesce ? ", coalesced" : "");
            report(label.c_str(), lossy);
            fmt::print(
                "  ratio to the loss-free run: {:.2f}; every point recovered and checked; {} requests for {} "
                "sequence numbers, {} delivered resent copies\n",
                rate(lossy) / rate(coalesce ? coalesced : clean), lossy.stats.nack_datagrams,
                lossy.stats.nacked_sequences, lossy.stats.retransmitted);
        }
    }
}

}  // namespace
}  // namespace kestrix::bench

// With an argument, only the packets of that many beats (180 or 1000) are measured.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "180") kestrix::bench::run({180, 100'000, 2048});
    if (only.empty() || only == "1000") kestrix::bench::run({1000, 50'000, 384});
}
