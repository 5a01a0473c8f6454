// A scripted stand-in for the card's control port on loopback: a thread that hands
// every register request to a script and sends back whatever datagrams it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrix/proto.hpp"
#include "platform/udp.hpp"

namespace kestrix::test {
// at_fake.hpp has a FakeCard of its own in the same unit-test binary: the inline namespace
// gives this one a distinct linker name, so the two never merge into one broken class.
inline namespace reg_fake {

struct SeenRequest {
    std::vector<std::uint8_t> bytes;
    std::uint8_t type = 0;
    std::uint32_t seq = 0;
    std::vector<RegEntry> entries;
};

using Datagram = std::vector<std::uint8_t>;

// A register reply written field by field: prefix, seq, count, entries (address, value).
inline Datagram reply_datagram(std::uint32_t seq, const std::vector<RegEntry>& entries, std::uint8_t version = 1) {
    Datagram d(16 + 8 * entries.size(), 0);
    d[0] = 'Q', d[1] = 'B', d[2] = '2', d[3] = '4', d[4] = version, d[5] = 0x03;
    store_u32(&d[8], seq);
    store_u16(&d[12], static_cast<std::uint16_t>(entries.size()));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        store_u16(&d[16 + 8 * k], entries[k].address);
        store_u32(&d[20 + 8 * k], entries[k].value);
    }
    return d;
}

class FakeCard {
public:
    using Script = std::function<std::vector<Datagram>(const SeenRequest&)>;

    explicit FakeCard(Script script) : script_(std::move(script)) {
        socket_ = platform::UdpSocket::open().value();
        socket_.bind({0x7F000001, 0}).value();
        socket_.set_read_timeout(std::chrono::milliseconds(5)).value();
        port_ = socket_.local_endpoint().value().port;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeCard() {
        stop_ = true;
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The requests once at least n have arrived (or after a generous wait), for
    // callers that stop waiting for answers before the card thread saw the last request.
    std::vector<SeenRequest> requests_after(std::size_t n) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (requests().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return requests();
    }

private:
    void serve() {
        std::vector<std::uint8_t> buffer(4096);
        while (!stop_) {
            platform::Endpoint from;
            auto got = socket_.recv_from(buffer, from);
            if (!got || *got < 16) continue;
            SeenRequest r;
            r.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
            r.type = buffer[5];
            r.seq = load_u32(&buffer[8]);
            const std::uint32_t n = load_u32(&buffer[12]);
            for (std::uint32_t k = 0; k < n && 16 + 8 * k + 8 <= *got; ++k)
                r.entries.push_back({load_u16(&buffer[16 + 8 * k]), load_u32(&buffer[20 + 8 * k])});
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(r);
            }
            for (const auto& d : script_(r)) (void)socket_.send_to(d, from);
        }
    }

    Script script_;
    platform::UdpSocket socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
    std::thread thread_;
};

// A register file behind the fake card: reads answer the stored values (0 when
// unset), writes store and echo them.
class RegisterFile {
public:
    explicit RegisterFile(std::map<std::uint16_t, std::uint32_t> regs = {}) : regs_(std::move(regs)) {}

    std::vector<Datagram> operator()(const SeenRequest& r) {
        std::lock_guard lock(mutex_);
        std::vector<RegEntry> answer;
        for (const auto& e : r.entries) {
            if (r.type == TYPE_REG_WRITE) regs_[e.address] = e.value;
            answer.push_back({e.address, regs_[e.address]});
        }
        return {reply_datagram(r.seq, answer)};
    }
    std::uint32_t get(std::uint16_t address) {
        std::lock_guard lock(mutex_);
        return regs_[address];
    }

private:
    std::mutex mutex_;
    std::map<std::uint16_t, std::uint32_t> regs_;
};

}  // namespace reg_fake
}  // namespace kestrix::test
