/*
 * Puts a CardState on the network through loopback UDP sockets. start binds the sockets and
 * launches two threads: one answers control requests, the other feeds received data to the card,
 * steps it and sends what it produces through SocketSink. Both threads work on the same CardState
 * and watch stopping_, while control_waiting_ lets a control request go ahead of the next step.
 * stop joins the threads before it releases the sockets they use.
 */
#include "kestrix_sim/sim_card.hpp"

#include <array>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/udp.hpp"

namespace kestrix::sim {

namespace {

constexpr std::uint32_t kStrayAddress = 0x7F000002;  // 127.0.0.2, the foreign-datagram fault's sender
constexpr std::size_t kBatch = 16;
constexpr std::size_t kMaxDatagram = 9216;

// Addresses are held with the first octet in the top byte: 0x7F000002 >> 24 is 127.
bool is_loopback(std::uint32_t ip) { return (ip >> 24) == 127; }

Error socket_error(std::string_view what, const std::error_code& ec) {
    return Error::io(static_cast<std::errc>(ec.value()), fmt::format("{}: {}", what, ec.message()));
}

Result<platform::UdpSocket> bound_socket(platform::Endpoint at, std::string_view what) {
    auto s = platform::UdpSocket::open();
    if (!s) return fail(socket_error(what, s.error()));
    if (auto r = s->bind(at); !r) return fail(socket_error(what, r.error()));
    return std::move(*s);
}

}  // namespace

// Held through one pointer, whose presence also tells start that the card is already running.
struct SimCard::Sockets {
    platform::UdpSocket control;
    platform::UdpSocket data;
    platform::UdpSocket stray;  // open only with the foreign-datagram fault
};

namespace {

// Gathers datagrams of equal size and destination into one burst. Whoever uses it must call flush
// before waiting, or the last burst stays unsent. It refers to the sockets without owning them, so
// they must outlive it.
class SocketSink final : public DatagramSink {
public:
    SocketSink(platform::UdpSocket& data, platform::UdpSocket& stray, bool bursts)
        : data_(data), stray_(stray), bursts_(bursts) {}
    void send(std::span<const std::uint8_t> d, std::uint32_t ip, std::uint16_t port, bool foreign) override {
        // The card never sends off loopback, whatever the caller asks.
        if (!is_loopback(ip)) return;
        const platform::Endpoint to{ip, port};
        if (!bursts_ || (foreign && stray_.is_open())) {
            // What was held back goes out first, so this datagram does not overtake earlier ones.
            flush();
            platform::UdpSocket& s = foreign && stray_.is_open() ? stray_ : data_;
            // A host that went away makes sends fail; the card carries on.
            (void)s.send_to(d, to);
            return;
        }
        // A segmented send has a single segment size and destination, so a change in either ends
        // the burst. After three datagrams of 1000 bytes, one of 600 sends those three and starts
        // a new burst. The count_ test keeps values left from the previous burst out of the
        // comparison.
        if (count_ != 0 && (d.size() != segment_ || to != to_ || count_ == kMaxSegments ||
                            burst_.size() + d.size() > platform::kMaxCoalesced - 28))
            flush();
        if (count_ == 0) {
            segment_ = d.size();
            to_ = to;
        }
        // The bytes are copied because the caller's span need only last for this call.
        burst_.insert(burst_.end(), d.begin(), d.end());
        ++count_;
    }
    // Sends the datagrams held back: several of one size in one segmented send, which
    // the system splits; one by one where it is not offered.
    void flush() {
        if (count_ == 0) return;
        if (count_ == 1 || !data_.send_segments(burst_, segment_, to_)) {
            for (std::size_t at = 0; at < burst_.size(); at += segment_)
                (void)data_.send_to(std::span(burst_).subspan(at, std::min(segment_, burst_.size() - at)), to_);
        }
        // The burst is dropped even if sending failed; nothing is retried.
        burst_.clear();
        count_ = 0;
    }

private:
    static constexpr std::size_t kMaxSegments = 64;
    platform::UdpSocket& data_;
    platform::UdpSocket& stray_;
    bool bursts_;
    std::vector<std::uint8_t> burst_;
    std::size_t segment_ = 0;
    std::size_t count_ = 0;
    platform::Endpoint to_;
};

}  // namespace

// The card is built from options_.card, not from the parameter already moved from, so options_ has
// to be initialised before state_.
SimCard::SimCard(SimOptions options)
    : options_(std::move(options)), state_(std::make_unique<CardState>(options_.card)) {}

SimCard::~SimCard() { stop(); }

// Calling it while running succeeds and changes nothing. Sockets are prepared in a local object
// and members are assigned after the last error return, so a reported failure leaves the card
// stopped and start can be tried again.
Result<void> SimCard::start() {
    if (sockets_) return {};
    if (!is_loopback(options_.ip))
        return fail(Error::invalid_argument(
            fmt::format("simulated card address {}: must be a loopback address (127.x.x.x)",
                        platform::format_ipv4(options_.ip))));
    auto s = std::make_unique<Sockets>();
    KESTRIX_TRY_ASSIGN(auto control, bound_socket({options_.ip, options_.ctrl_port}, "control port"));
    KESTRIX_TRY_ASSIGN(auto data, bound_socket({options_.ip, options_.data_port}, "data port"));
    s->control = std::move(control);
    s->data = std::move(data);
    if (options_.card.faults.foreign) {
        KESTRIX_TRY_ASSIGN(auto stray, bound_socket({kStrayAddress, 0}, "foreign sender"));
        s->stray = std::move(stray);
    }
    (void)s->data.set_send_buffer(8u << 20);
    (void)s->data.set_recv_buffer(1u << 20);
    // The time-out makes both loops come round to check stopping_. data_loop assumes this same 20
    // ms as its initial set_wait, so the two values must change together.
    for (auto* sock : {&s->control, &s->data})
        if (auto r = sock->set_read_timeout(std::chrono::milliseconds(20)); !r)
            return fail(socket_error("socket time-out", r.error()));
    // The ports are read back because binding to port 0 lets the system choose one.
    auto c = s->control.local_endpoint();
    auto d = s->data.local_endpoint();
    if (!c) return fail(socket_error("control port", c.error()));
    if (!d) return fail(socket_error("data port", d.error()));
    ctrl_port_ = c->port;
    data_port_ = d->port;
    // Both loops use sockets_ and stopping_ from their first pass, so these are set before the
    // threads exist; an earlier stop leaves stopping_ true.
    sockets_ = std::move(s);
    stopping_ = false;
    control_thread_ = std::thread([this] { control_loop(); });
    data_thread_ = std::thread([this] { data_loop(); });
    return {};
}

// Must not be called from either loop, as a thread cannot join itself. The card state is kept, so
// a later start continues with it.
void SimCard::stop() {
    stopping_ = true;
    if (control_thread_.joinable()) control_thread_.join();
    if (data_thread_.joinable()) data_thread_.join();
    sockets_.reset();
}

void SimCard::control_loop() {
    std::vector<std::uint8_t> buf(2048);
    while (!stopping_) {
        platform::Endpoint from;
        auto n = sockets_->control.recv_from(buf, from);
        // A time-out also arrives here as a failed receive and simply leads back to the stopping_
        // test.
        if (!n || !is_loopback(from.addr)) continue;
        control_waiting_ = true;
        auto reply = state_->on_control(std::span(buf.data(), *n), std::chrono::steady_clock::now());
        control_waiting_ = false;
        if (reply) (void)sockets_->control.send_to(*reply, from);
    }
}

void SimCard::data_loop() {
    std::vector<std::uint8_t> storage(kBatch * kMaxDatagram);
    std::array<platform::RecvSlot, kBatch> slots;
    for (std::size_t i = 0; i < kBatch; ++i) slots[i].buffer = std::span(storage.data() + i * kMaxDatagram, kMaxDatagram);
    SocketSink sink(sockets_->data, sockets_->stray, options_.card.fast && options_.segment_bursts);
    std::chrono::microseconds wait(20000);
    std::chrono::microseconds set_wait = wait;
    while (!stopping_) {
        // step's result becomes the next receive time-out. The socket is reconfigured only when
        // that value changes: a step asking for 500 us twice running sets it once.
        if (wait != set_wait) {
            (void)sockets_->data.set_read_timeout(wait);
            set_wait = wait;
        }
        if (auto n = sockets_->data.recv_batch(slots); n) {
            for (std::size_t i = 0; i < *n; ++i)
                if (is_loopback(slots[i].from.addr))
                    state_->on_data(std::span(slots[i].buffer.data(), slots[i].length), sink,
                                    std::chrono::steady_clock::now());
        }
        // An engine with more to do takes the card back at once, and a register request
        // (STOP among them) could wait on it for longer than the host waits for its answer.
        while (control_waiting_) std::this_thread::yield();
        wait = state_->step(sink, std::chrono::steady_clock::now());
        // Also sends what on_data queued, so no datagram is held back during the next receive.
        sink.flush();
        // Stopping must be noticed within a short time even when idle.
        wait = std::min(wait, std::chrono::microseconds(20000));
    }
}

}  // namespace kestrix::sim
