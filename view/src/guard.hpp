// Which requests the view answers: those of its own page. A page of another site, a
// name rebound to this machine, or a stranger on the network gets nothing, and the
// card's settings change only with --allow-control and the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix::view {

struct GuardConfig {
    std::uint16_t port = 0;      // the port the server listens on
    bool loopback = true;        // bound to a 127.x.x.x address
    bool allow_control = false;  // --allow-control
    std::string token;           // printed on start; never empty
};

// What the guard reads of a request; absent headers are nullopt.
struct RequestFacts {
    std::string_view path;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
    std::optional<std::string_view> token;       // X-Kestrix-Token, else the token query parameter
};

struct Verdict {
    int status = 200;    // 200: answer it; else the status of the refusal
    std::string reason;  // why it was refused, for the body of the answer
    bool allowed() const { return status == 200; }
};

// Paths of the requests that change the card (ranges, lasers).
bool is_control_path(std::string_view path);
// Paths that reach the card: its readings and every request. The page's own files are
// the same for everyone, and a browser loads them without the token the page holds.
bool is_card_path(std::string_view path);
// Whether a Host header carries the server's port (which may be left out only for port 80).
bool host_port_matches(std::string_view host, std::uint16_t port);
// Whether a Host header names this server without help from DNS: "localhost" or an
// IPv4 literal, with the server's port.
bool host_acceptable(std::string_view host, std::uint16_t port);
// The verdict on one request: Host first (on loopback its name too), then the site it
// comes from, then the token (for control always; on the network for the card's paths).
Verdict check_request(const GuardConfig& config, const RequestFacts& request);

}  // namespace kestrix::view
