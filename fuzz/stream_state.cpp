// The point stream's protocol core fed arbitrary datagrams at arbitrary instants,
// against a plain model of what it must hold: packets come out strictly in sequence
// order, never twice, each as it was first stored; every acknowledgement and
// retransmission request is well formed and within its limits; the memory held stays
// within its bound. The harness keeps to the buffer contract and no more: a datagram's
// buffer is overwritten and freed as soon as the feed after it returns.
#include <bit>
#include <map>
#include <memory>
#include <optional>

#include "fuzz_input.hpp"
#include "kestrix/stream.hpp"
#include "stream_datagrams.hpp"

using namespace kestrix;
using kestrix::fuzz::check;
using kestrix::fuzz::FuzzInput;
using kestrix::test::Bytes;
using Instant = StreamState::Instant;

namespace {

// The framing rule written out apart from the code under test. The size test stands first, so the
// prefix bytes are read only when there are at least 16.
bool framed(const Bytes& d) {
    return d.size() % 8 == 0 && d.size() >= 16 && d.size() <= kStreamBufferSize && d[0] == 'Q' && d[1] == 'B' &&
           d[2] == '2' && d[3] == '4';
}

// A point packet with fields from the input; its length field is wrong when asked.
Bytes point_packet(std::uint32_t seq, FuzzInput& in) {
    const auto mask = static_cast<std::uint16_t>(in.take<std::uint16_t>() & 0xFFF);
    const std::uint8_t bits = in.take<std::uint8_t>();
    const bool stamps = (bits & 0x40) != 0;
    const std::size_t points = in.take<std::uint8_t>();
    // Each point takes one 16-bit word per mask bit set, and two more with stamps: 3 points with
    // mask 0x005 and stamps make 3 * (2 + 2) * 2 = 24 bytes, a datagram of 56.
    const std::size_t payload = points * (static_cast<std::size_t>(std::popcount(mask)) + (stamps ? 2 : 0)) * 2;
    // Rounding up to whole 8 bytes turns 2 bytes of payload into a datagram of 40. A packet cut to
    // kStreamBufferSize still declares all its points.
    Bytes d(std::min<std::size_t>(32 + ((payload + 7) & ~std::size_t{7}), kStreamBufferSize), 0);
    const std::uint8_t prefix[8] = {'Q', 'B', '2', '4', 1, TYPE_POINTS, static_cast<std::uint8_t>(bits & 1), 0};
    std::copy(std::begin(prefix), std::end(prefix), d.begin());
    store_u32(&d[8], seq);
    store_u16(&d[12], static_cast<std::uint16_t>(points));
    store_u16(&d[14], static_cast<std::uint16_t>(d.size() ^ ((bits & 0x10) ? 8 : 0)));
    store_u32(&d[16], in.take<std::uint32_t>());
    store_u16(&d[20], static_cast<std::uint16_t>(points));
    d[22] = in.take<std::uint8_t>();
    d[23] = bits & 0xE0;
    // The mask fills the top 12 bits and the input the 52 below; without the cut to 52 bits the
    // input's own high bits would get into the mask.
    store_u64(&d[24], (in.take<std::uint64_t>() & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{mask} << 52));
    const auto words = in.bytes(std::min(payload, d.size() - 32));
    std::copy(words.begin(), words.end(), d.begin() + 32);
    return d;
}

// Drives a StreamState and the model side by side and compares them after each action. A call that
// may send must be followed by check_sent before next_ moves again, since the datagrams sent are
// judged against the present next_.
class Harness {
public:
    // The bound counts whole chunks and never less than one: 2.5 chunks asked for give 2, and half
    // a chunk gives 1.
    Harness(std::uint32_t start, std::size_t reorder_bytes)
        : s_(start, Instant{}, reorder_bytes),
          next_(start),
          highest_(start),
          limit_(std::max(reorder_bytes / kReorderChunk, std::size_t{1}) * kReorderChunk) {}

    void run(FuzzInput& in) {
        while (!in.empty()) {
            switch (in.take<std::uint8_t>() % 10) {
            // The remainder keeps the sequence number within 299 of next on either side, and the
            // addition wraps: with next at 0, an offset of -1 gives 0xFFFFFFFF.
            case 0: feed(point_packet(next_ + static_cast<std::uint32_t>(in.take<std::int16_t>() % 300), in)); break;
            case 1: feed(point_packet(in.take<std::uint32_t>(), in)); break;
            case 2:
                feed(kestrix::test::tail_report(next_ + static_cast<std::uint32_t>(in.take<std::int16_t>() % 3000)));
                break;
            case 3: {
                // Up to 15 bytes longer than kStreamBufferSize, so the upper size limit is crossed
                // too.
                const auto raw = in.bytes(in.take<std::uint16_t>() % (kStreamBufferSize + 16));
                feed(Bytes(raw.begin(), raw.end()));
                break;
            }
            case 4: t_ += std::chrono::microseconds(in.take<std::uint16_t>()); break;
            case 5:
                // Now and then also before it is due, as a driver that is late might.
                if (s_.service_due(t_) || in.take<std::uint8_t>() < 16) after_send(s_.service(t_, sink_));
                break;
            case 6: deliver(in.flag()); break;
            case 7: after_send(s_.acknowledge(t_, sink_)); break;
            case 8: sink_.failing = in.flag(); break;
            case 9:
                if (in.take<std::uint8_t>() == 0xA5) {
                    s_.release();
                    // The model forgets what it held but keeps next_ and highest_, so a packet
                    // released here counts as new when it arrives again.
                    held_.clear();
                    held_bytes_ = 0;
                    check(s_.reserved_bytes() == 0, "release gives the memory back");
                }
                break;
            }
            check_state();
        }
        while (s_.ready()) deliver(false);
        check_state();
    }

private:
    void feed(Bytes d) {
        // Kept on the heap so that it outlives this call: the state may go on reading the datagram
        // until the next feed returns.
        auto buffer = std::make_unique<Bytes>(std::move(d));
        const Bytes& bytes = *buffer;
        // Stays empty for a framed point packet, whose answer depends on what is held and is
        // judged further down.
        std::optional<StreamState::Intake> expected;
        if (!framed(bytes) || (bytes[5] != TYPE_POINTS && bytes[5] != TYPE_TAIL_REPORT))
            expected = StreamState::Intake::Ignored;
        else if (bytes[5] == TYPE_TAIL_REPORT)
            expected = bytes.size() >= 64 ? StreamState::Intake::Tail : StreamState::Intake::Ignored;

        const auto intake = s_.feed(bytes, t_);
        // Done only after the feed, since until then the state may still read this buffer. The
        // fill lets a late read show up as wrong packet contents in deliver.
        if (previous_) previous_->assign(previous_->size(), 0xEE);
        previous_ = std::move(buffer);

        if (expected) {
            check(intake == *expected, "datagrams other than point packets are sorted as the rules say");
            return;
        }
        const std::uint32_t seq = load_u32(&bytes[8]);
        if (!seq_at_or_after(seq, next_) || held_.contains(seq)) {
            check(intake == StreamState::Intake::Duplicate, "a packet before next or held already is a duplicate");
            return;
        }
        check(intake != StreamState::Intake::Duplicate && intake != StreamState::Intake::Ignored &&
                  intake != StreamState::Intake::Tail,
              "a new packet is taken or deferred");
        check(intake == StreamState::Intake::Buffered || seq != next_, "the packet due next is never deferred");
        // With a limit of 2 chunks and 1 reserved, another still fits, so deferring a packet
        // inside the window fails here; with 2 reserved it passes.
        check(intake == StreamState::Intake::Buffered || seq - next_ >= kReorderWindow ||
                  s_.reserved_bytes() + kReorderChunk > limit_,
              "a packet is deferred only when far ahead or out of room");
        // One past the furthest sequence number seen, so 10 gives 11. A deferred packet moves it
        // as well, though it is not held, and so may be asked for again.
        if (seq_at_or_after(seq, highest_)) highest_ = seq + 1;
        if (intake == StreamState::Intake::Buffered) {
            held_.emplace(seq, bytes);
            held_bytes_ += bytes.size();
        }
    }

    void deliver(bool in_place) {
        check(s_.ready() == held_.contains(next_), "ready exactly when the packet due is held");
        if (!s_.ready()) return;
        const Bytes stored = held_.at(next_);
        const auto expected = parse_point_packet(stored);
        Result<void> r;
        PointPacket packet;
        PointPacketView view;
        r = in_place ? s_.deliver(view, t_, sink_) : s_.deliver(packet, t_, sink_);
        // The packet is used up whatever the outcome: one that is malformed, or whose send failed,
        // still leaves. next_ must move before check_sent, as an acknowledgement sent during the
        // delivery carries the new value.
        held_bytes_ -= stored.size();
        held_.erase(next_);
        ++next_;
        check(s_.next() == next_, "each delivery moves next on by one");
        if (!expected) {
            check(!r && r.error().message() == expected.error().message(), "a malformed packet gives its error");
        } else if (!r) {
            check(r.error().kind() == ErrorKind::Io && sink_.failing, "only a failed send fails a good delivery");
        } else if (in_place) {
            check(view.seq == expected->seq && view.payload.size() == expected->words.size() * 2 &&
                      std::equal(view.payload.begin(), view.payload.end(), stored.begin() + 32),
                  "the packet read in place is the one stored");
        } else {
            check(packet.seq == expected->seq && packet.words == expected->words && packet.time0 == expected->time0 &&
                      packet.first_point == expected->first_point && packet.channel_mask == expected->channel_mask,
                  "the packet delivered is the one stored");
        }
        check_sent();
    }

    void after_send(const Result<void>& r) {
        check(r.has_value() || (sink_.failing && r.error().kind() == ErrorKind::Io), "sends fail only as Io");
        check_sent();
    }

    // Every datagram sent since the last look: well formed, asking only for what is missing.
    void check_sent() {
        // The later of what the packets have shown and what the state gives as device_next: 11 and
        // 15 give 15.
        const std::uint32_t end = seq_at_or_after(highest_, s_.device_next()) ? highest_ : s_.device_next();
        for (std::size_t i = checked_; i < sink_.sent.size(); ++i) {
            const Bytes& d = sink_.sent[i];
            check(d.size() >= 16 && d[0] == 'Q' && d[1] == 'B' && d[2] == '2' && d[3] == '4' && d[4] == 1 &&
                      d[6] == 0 && d[7] == 0 && load_u32(&d[12]) == 0,
                  "prefix of a datagram sent");
            if (d[5] == TYPE_ACK) {
                check(d.size() == 16 && load_u32(&d[8]) == next_, "an acknowledgement carries next");
                continue;
            }
            check(d[5] == TYPE_NACK, "only acknowledgements and requests are sent");
            const std::uint32_t runs = load_u32(&d[8]);
            check(runs >= 1 && runs <= kMaxNackRuns && d.size() == 16 + 8 * std::size_t{runs}, "1 to 64 runs");
            std::uint32_t after = next_;  // requests go forward from next and never overlap
            std::uint64_t total = 0;
            for (std::uint32_t k = 0; k < runs; ++k) {
                const std::uint32_t first = load_u32(&d[16 + 8 * k]);
                const std::uint16_t count = load_u16(&d[20 + 8 * k]);
                check(count >= 1 && count <= kNackRunLimit && load_u16(&d[22 + 8 * k]) == 0, "runs of 1 to 1024");
                // With next at 100, a run of 3 from 105 ends at 108, 8 past next. The signed
                // difference holds across the wrap: an end of 2 and a run ending at 0xFFFFFFFE
                // give 4.
                check(seq_at_or_after(first, after) && first + count - next_ <= kNackScanLimit &&
                          static_cast<std::int32_t>(end - (first + count)) >= 0,
                      "runs lie between next and the end the card reported, in order");
                check(!holds_any(first, count), "held packets are not asked for");
                after = first + count;
                total += count;
            }
            check(total <= kNackScanLimit, "at most 8192 sequence numbers");
        }
        checked_ = sink_.sent.size();
    }

    // Whether the model holds any of the `count` sequence numbers from `first` on.
    bool holds_any(std::uint32_t first, std::uint32_t count) const {
        // In 64 bits the end of a wrapping run stays above its start: 4 numbers from 0xFFFFFFFE
        // end at 0x100000002, so the map is searched from 0xFFFFFFFE up and then for keys below 2.
        const std::uint64_t end = std::uint64_t{first} + count;
        const auto it = held_.lower_bound(first);
        if (it != held_.end() && it->first < end) return true;
        // A run that wraps past 0xFFFFFFFF goes on from 0.
        return end > 0x100000000ull && !held_.empty() && held_.begin()->first < end - 0x100000000ull;
    }

    void check_state() {
        check(s_.next() == next_ && s_.highest() == highest_, "next and highest");
        check(s_.buffered() == held_.size(), "what is held");
        const auto due = held_.find(next_);
        const std::size_t due_bytes = due == held_.end() ? 0 : due->second.size();
        // The state may or may not count the packet due next. With 40 bytes held besides a due
        // packet of 56, anything from 40 to 96 passes.
        check(s_.held_bytes() <= held_bytes_ && s_.held_bytes() + due_bytes >= held_bytes_, "bytes held");
        check(s_.reserved_bytes() <= limit_, "memory within its bound");
    }

    StreamState s_;
    kestrix::test::RecordingSink sink_;
    std::map<std::uint32_t, Bytes> held_;  // what was taken and not yet delivered
    std::size_t held_bytes_ = 0;
    std::unique_ptr<Bytes> previous_;
    Instant t_{};
    std::uint32_t next_;
    std::uint32_t highest_;
    std::size_t limit_;
    // Index in sink_.sent of the first datagram not yet looked at.
    std::size_t checked_ = 0;
};

}  // namespace

// The first two values set up the run: any 32-bit start, so that the sequence can begin just short
// of the wrap, and a reorder bound of 1 to 4 chunks. What is left drives the actions.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const auto start = in.take<std::uint32_t>();
    const std::size_t reorder_bytes = (in.take<std::uint8_t>() % 4 + 1) * kReorderChunk;
    Harness h(start, reorder_bytes);
    h.run(in);
    return 0;
}
