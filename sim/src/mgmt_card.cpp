/*
 * Translates between the card state's own types and the plain Mgmt structs the management program
 * works with, copying field by field in each direction and passing a missing value on as nullopt.
 */
#include "mgmt_card.hpp"

namespace kestrix::sim {

namespace {

MgmtNet from_card(const NetSettings& n) { return {n.ip, n.gateway, n.mask, n.host}; }

}  // namespace

void MgmtCard::set_selftest_word(std::uint32_t word) {
    // Takes apart the word that the self-test packs: 0x80000002 becomes true, false and a count of
    // 2. Bits 16 to 29 are dropped.
    card_.set_selftest({(word >> 31) != 0, ((word >> 30) & 1u) != 0, static_cast<std::uint16_t>(word & 0xFFFF)});
}

std::optional<MgmtStats> MgmtCard::stats(std::uint8_t channel, unsigned window) {
    const auto s = card_.stats(channel, window);
    if (!s) return std::nullopt;
    return MgmtStats{s->mean, s->rms, s->min, s->max};
}

MgmtNet MgmtCard::net_in_use() { return from_card(card_.net().in_use); }

void MgmtCard::set_net_in_use(const MgmtNet& net) {
    card_.set_ip(net.ip);
    card_.set_gateway(net.gateway);
    card_.set_mask(net.mask);
    card_.set_host(net.host);
}

std::optional<MgmtNet> MgmtCard::net_stored() {
    const auto stored = card_.net().stored;
    if (!stored) return std::nullopt;
    return from_card(*stored);
}

std::vector<MgmtConvSource> MgmtCard::conv_sources() {
    std::vector<MgmtConvSource> out;
    for (const auto& s : card_.conv_sources())
        out.push_back({s.input, s.group, s.rising, s.falling, s.threshold, s.hysteresis});
    return out;
}

void MgmtCard::set_conv_sources(const std::vector<MgmtConvSource>& sources) {
    // The order of the sources is kept, and the whole list is handed over at once, so an empty
    // vector leaves no entries to pass on.
    std::vector<ConvSource> card;
    for (const auto& s : sources) card.push_back({s.input, s.group, s.rising, s.falling, s.threshold, s.hysteresis});
    card_.set_conv_sources(std::move(card));
}

}  // namespace kestrix::sim
