// Raw UDP conversations with a simulated card on loopback, for the card's own tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/proto.hpp"
#include "kestrix/regmap.hpp"
#include "kestrix_sim/sim_card.hpp"
#include "platform/udp.hpp"

namespace kestrix::sim::test {

inline constexpr std::uint32_t kLoopback = 0x7F000001;

inline SimOptions loopback_options(CardOptions card = {}) {
    SimOptions o;
    o.ctrl_port = 0;
    o.data_port = 0;
    o.card = std::move(card);
    return o;
}

// A started card plus a host's control and data sockets.
class Wire {
public:
    explicit Wire(CardOptions card = {}) : card_(loopback_options(std::move(card))) {
        auto started = card_.start();
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
        ctrl_ = open_socket();
        data_ = open_socket();
    }

    SimCard& card() { return card_; }
    platform::UdpSocket& data() { return data_; }
    std::uint16_t host_data_port() const { return data_.local_endpoint().value().port; }

    // Sends one register request; the raw reply datagram, or nothing within the time-out.
    std::optional<std::vector<std::uint8_t>> exchange(std::uint8_t op, std::uint32_t seq,
                                                      const std::vector<RegEntry>& entries,
                                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        auto req = build_reg_request(op, seq, entries);
        EXPECT_TRUE(ctrl_.send_to(req, {kLoopback, card_.ctrl_port()}).has_value());
        (void)ctrl_.set_read_timeout(timeout);
        std::vector<std::uint8_t> buf(2048);
        platform::Endpoint from;
        auto n = ctrl_.recv_from(buf, from);
        if (!n) return std::nullopt;
        buf.resize(*n);
        return buf;
    }

    // Register values of a request that must be answered, with its sequence number echoed.
    std::vector<std::uint32_t> values(std::uint8_t op, const std::vector<RegEntry>& entries) {
        std::uint32_t seq = ++seq_;
        auto reply = exchange(op, seq, entries);
        if (!reply) {
            ADD_FAILURE() << "no register reply";
            return {};
        }
        EXPECT_EQ(reply->size(), 16 + 8 * entries.size());
        EXPECT_EQ((*reply)[5], TYPE_REG_REPLY);
        EXPECT_EQ(load_u32(&(*reply)[8]), seq);
        EXPECT_EQ(load_u16(&(*reply)[12]), entries.size());
        std::vector<std::uint32_t> out;
        for (const auto& e : parse_reg_reply_entries(*reply, entries.size())) out.push_back(e.value);
        return out;
    }
    std::uint32_t read(std::uint16_t a) { return values(0, {{a, 0}}).at(0); }
    std::vector<std::uint32_t> read_block(std::uint16_t a, unsigned n) {
        std::vector<RegEntry> e;
        for (unsigned i = 0; i < n; ++i) e.push_back({static_cast<std::uint16_t>(a + 4 * i), 0});
        return values(0, e);
    }
    std::vector<std::uint32_t> write(const std::vector<RegEntry>& entries) { return values(1, entries); }

    // Points the card's data plane at this host's data socket, as a host's open does.
    void program_destination() {
        std::uint32_t v = read(REG_HOST_PORT);
        write({{REG_HOST_PORT, (std::uint32_t{host_data_port()} << 16) | (v & 0xFFFF)}, {REG_HOST_IP, kLoopback}});
    }

    // Next datagram on the data socket, or nothing within the time-out.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout, platform::Endpoint* from = nullptr) {
        (void)data_.set_read_timeout(timeout);
        std::vector<std::uint8_t> buf(9216);
        platform::Endpoint src;
        auto n = data_.recv_from(buf, src);
        if (!n) return std::nullopt;
        if (from) *from = src;
        buf.resize(*n);
        return buf;
    }
    void send_data(std::span<const std::uint8_t> d) {
        EXPECT_TRUE(data_.send_to(d, {kLoopback, card_.data_port()}).has_value());
    }

private:
    static platform::UdpSocket open_socket() {
        auto s = platform::UdpSocket::open();
        EXPECT_TRUE(s.has_value());
        EXPECT_TRUE(s->bind({kLoopback, 0}).has_value());
        (void)s->set_recv_buffer(8u << 20);
        return std::move(*s);
    }

    SimCard card_;
    platform::UdpSocket ctrl_;
    platform::UdpSocket data_;
    std::uint32_t seq_ = 0x9000;
};

}  // namespace kestrix::sim::test
