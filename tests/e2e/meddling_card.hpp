// The simulated card's model served on loopback by a test loop that can tamper with
// what the card sends: point packets and tail reports on their way out, and the
// values of register reads. It shows how the host reacts to a card (or a network)
// that misbehaves in ways the card model itself never does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "kestrix/device.hpp"
#include "kestrix/proto.hpp"
#include "kestrix_sim/card.hpp"
#include "platform/udp.hpp"

namespace kestrix::test {

// Two threads serve one CardState: the control thread answers register requests, and the data
// thread passes incoming datagrams to the model and steps it, so that it can send. The data hook
// runs on the data thread and the read hook on the control thread, so what a hook shares with the
// test must be atomic or locked. Anything a hook captures by reference has to be declared before
// the card, because the threads run until the destructor has joined them.
class MeddlingCard {
public:
    // May change the datagram in place, or clear it to drop it.
    using DataHook = std::function<void(std::vector<std::uint8_t>&)>;
    // The value a register read answers instead of the card's.
    using ReadHook = std::function<std::uint32_t(std::uint16_t address, std::uint32_t value)>;

    explicit MeddlingCard(DataHook data_hook, ReadHook read_hook = {}, sim::CardOptions options = {})
        : state_(options), data_hook_(std::move(data_hook)), read_hook_(std::move(read_hook)) {
        for (auto* s : {&control_, &data_}) {
            *s = platform::UdpSocket::open().value();
            // Port 0 lets the system pick a free port, so cards do not collide; the chosen ports
            // are read back below and handed out by link().
            s->bind({kIp, 0}).value();
            // The time-out bounds how long recv_from blocks before the loop looks at stop_ again;
            // without it the destructor could wait forever in join().
            s->set_read_timeout(std::chrono::milliseconds(5)).value();
        }
        (void)data_.set_send_buffer(8u << 20);
        control_port_ = control_.local_endpoint().value().port;
        data_port_ = data_.local_endpoint().value().port;
        // The threads start last, once both sockets are bound and both ports are known.
        control_thread_ = std::thread([this] { serve_control(); });
        data_thread_ = std::thread([this] { serve_data(); });
    }
    ~MeddlingCard() {
        stop_ = true;
        control_thread_.join();
        data_thread_.join();
    }
    MeddlingCard(const MeddlingCard&) = delete;
    MeddlingCard& operator=(const MeddlingCard&) = delete;

    sim::CardState& state() { return state_; }

    LinkConfig link() const {
        LinkConfig c;
        c.ip = kIp;
        c.ctrl_port = control_port_;
        c.data_port = data_port_;
        c.host_port = 0;
        return c;
    }

private:
    static constexpr std::uint32_t kIp = 0x7F000001;

    class Sink final : public sim::DatagramSink {
    public:
        Sink(platform::UdpSocket& socket, const DataHook& hook) : socket_(socket), hook_(hook) {}
        void send(std::span<const std::uint8_t> d, std::uint32_t ip, std::uint16_t port, bool) override {
            if ((ip >> 24) != 127) return;
            // The hook gets a fresh copy of the model's bytes on every send, so a change made to
            // one datagram does not carry over to the next.
            copy_.assign(d.begin(), d.end());
            if (hook_) hook_(copy_);
            if (!copy_.empty()) (void)socket_.send_to(copy_, {ip, port});
        }

    private:
        platform::UdpSocket& socket_;
        const DataHook& hook_;
        std::vector<std::uint8_t> copy_;
    };

    void serve_control() {
        std::vector<std::uint8_t> buf(2048);
        while (!stop_) {
            platform::Endpoint from;
            const auto n = control_.recv_from(buf, from);
            if (!n) continue;
            auto reply = state_.on_control(std::span(buf.data(), *n), std::chrono::steady_clock::now());
            if (!reply) continue;
            if (read_hook_ && *n >= 16 && buf[5] == TYPE_REG_READ && reply->size() >= 16) {
                const std::size_t count = load_u16(&(*reply)[12]);
                // Entries are 8 bytes from offset 16: the address at +0, the value at +4. Entry k
                // ends at 24 + 8 * k, so entry 1 needs a reply of 32 bytes; the bound holds even
                // if the count field claims more.
                for (std::size_t k = 0; k < count && 24 + 8 * k <= reply->size(); ++k) {
                    std::uint8_t* entry = &(*reply)[16 + 8 * k];
                    store_u32(entry + 4, read_hook_(load_u16(entry), load_u32(entry + 4)));
                }
            }
            (void)control_.send_to(*reply, from);
        }
    }

    void serve_data() {
        std::vector<std::uint8_t> buf(9216);
        Sink sink(data_, data_hook_);
        while (!stop_) {
            platform::Endpoint from;
            if (const auto n = data_.recv_from(buf, from); n && (from.addr >> 24) == 127)
                state_.on_data(std::span(buf.data(), *n), sink, std::chrono::steady_clock::now());
            const auto wait = state_.step(sink, std::chrono::steady_clock::now());
            (void)data_.set_read_timeout(std::clamp(wait, std::chrono::microseconds(1), std::chrono::microseconds(5000)));
        }
    }

    sim::CardState state_;
    DataHook data_hook_;
    ReadHook read_hook_;
    platform::UdpSocket control_;
    platform::UdpSocket data_;
    std::uint16_t control_port_ = 0;
    std::uint16_t data_port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread control_thread_;
    std::thread data_thread_;
};

}  // namespace kestrix::test
