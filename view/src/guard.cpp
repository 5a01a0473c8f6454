#include "guard.hpp"

#include <charconv>

namespace kestrix::view {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A decimal number of 1..digits digits, at most max.
bool small_number(std::string_view text, std::size_t digits, unsigned max, unsigned& value) {
    if (text.empty() || text.size() > digits) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() && value <= max;
}

bool ipv4_literal(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        unsigned octet = 0;
        if (!small_number(text.substr(0, dot), 3, 255, octet)) return false;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return text.empty();
}

// Compared in full whatever the first difference, so the time taken tells nothing.
bool same_token(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

Verdict refuse(int status, std::string reason) { return Verdict{status, std::move(reason)}; }

}  // namespace

bool is_control_path(std::string_view path) { return path.starts_with("/api/control/"); }

bool is_card_path(std::string_view path) { return path == "/events" || path.starts_with("/api/"); }

bool host_port_matches(std::string_view host, std::uint16_t port) {
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return port == 80;
    unsigned given = 0;
    return small_number(host.substr(colon + 1), 5, 65535, given) && given == port;
}

bool host_acceptable(std::string_view host, std::uint16_t port) {
    const std::string_view name = host.substr(0, host.rfind(':'));
    return host_port_matches(host, port) && (equal_ignoring_case(name, "localhost") || ipv4_literal(name));
}

Verdict check_request(const GuardConfig& config, const RequestFacts& request) {
    if (!request.host) return refuse(400, "请求没有 Host");
    const bool token_ok = request.token && same_token(*request.token, config.token);
    // A rebound name reaches this server with that name in Host: on loopback, only
    // addresses and localhost are names this server has for itself. On the network the
    // token is what keeps a rebinding page out, so the machine's own names are taken.
    const bool host_ok = config.loopback ? host_acceptable(*request.host, config.port)
                                         : host_port_matches(*request.host, config.port);
    if (!host_ok) return refuse(403, "Host 不是本服务的地址（只接受 IP 地址或 localhost 加端口）");
    if (request.fetch_site && *request.fetch_site == "cross-site")
        return refuse(403, "拒绝来自其他网站的请求");
    if (request.origin && *request.origin != "http://" + std::string(*request.host))
        return refuse(403, "拒绝来自其他来源（Origin）的请求");
    if (is_control_path(request.path)) {
        if (!config.allow_control) return refuse(403, "控制功能未开启（启动时加 --allow-control）");
        if (!token_ok) return refuse(403, "控制请求需要令牌（启动时打印的网址里带着它）");
    }
    if (!config.loopback && is_card_path(request.path) && !token_ok)
        return refuse(403, "需要令牌：请打开 kestrix-view 启动时打印的网址");
    return {};
}

}  // namespace kestrix::view
