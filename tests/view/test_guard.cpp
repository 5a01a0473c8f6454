// The request guard of kestrix-view, as a table: what a browser, a rebound name, a
// foreign page or a stranger on the network sends, and what the guard answers.
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <optional>
#include <string>

#include "guard.hpp"

namespace kestrix::view {
namespace {

// The rows and the two strings below spell this port out as text, so a new value has to be changed
// there as well.
constexpr std::uint16_t kPort = 8240;
// The wrong token of the table differs from this one in its last character only, and the prefix is
// its first 16 characters. The first is refused by the byte comparison, the second already by its
// length.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// One request and the status it must get. An optional without a value is an absent header, which
// is not the same as an empty one: a token of "" is present and is still refused. Rows are filled
// by position, so the order of the fields matters to every row.
struct Case {
    const char* what;
    bool loopback;
    bool allow_control;
    const char* path;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> fetch_site;
    std::optional<std::string> token;
    int status;
};

// kCases copies this, the two strings below and kToken while the file's globals are initialised,
// which happens in the order of definition. They have to stay above the table.
std::optional<std::string> none;
const std::string here = "127.0.0.1:8240";
const std::string here_origin = "http://127.0.0.1:8240";

// Only a missing Host gives 400; the other refusals give 403, whichever check they fail. A longer
// name that starts with numbers fails because its fourth part runs to the end of the name and is
// no number of up to three digits. The IPv6 literal has the right port after its last colon but is
// no IPv4 address. "+8240" fails because from_chars takes no plus sign. localhost as Origin is
// refused although it is a good Host, because the request's Host was the address. "/events2"
// passes because "/events" must match in full.
const Case kCases[] = {
    // Host: only the names this server has for itself, with its port.
    {"page from loopback", true, false, "/", here, none, none, none, 200},
    {"localhost by name", true, false, "/", "localhost:8240", none, none, none, 200},
    {"localhost in capitals", true, false, "/", "LocalHost:8240", none, none, none, 200},
    {"no Host at all", true, false, "/", none, none, none, none, 400},
    {"rebound name", true, false, "/", "attacker.example:8240", none, none, none, 403},
    {"name that starts like an address", true, false, "/", "127.0.0.1.attacker.example:8240", none, none, none, 403},
    {"another port", true, false, "/", "127.0.0.1:8241", none, none, none, 403},
    {"no port, not on 80", true, false, "/", "127.0.0.1", none, none, none, 403},
    {"empty port", true, false, "/", "127.0.0.1:", none, none, none, 403},
    {"octet out of range", true, false, "/", "256.0.0.1:8240", none, none, none, 403},
    {"three octets", true, false, "/", "127.0.1:8240", none, none, none, 403},
    {"IPv6 literal (not served)", true, false, "/", "[::1]:8240", none, none, none, 403},
    {"port with a sign", true, false, "/", "127.0.0.1:+8240", none, none, none, 403},
    // Origin: same origin only, scheme and host:port as in Host.
    {"same-origin POST", true, false, "/api/capture", here, here_origin, "same-origin", none, 200},
    {"foreign site", true, false, "/api/capture", here, "http://attacker.example", none, none, 403},
    {"opaque origin", true, false, "/api/capture", here, "null", none, none, 403},
    {"other scheme", true, false, "/api/capture", here, "https://127.0.0.1:8240", none, none, 403},
    {"other name of this machine", true, false, "/api/capture", here, "http://localhost:8240", none, none, 403},
    {"another local server", true, false, "/api/capture", here, "http://127.0.0.1:3000", none, none, 403},
    {"cross-site without Origin", true, false, "/events", here, none, "cross-site", none, 403},
    {"typed in the address bar", true, false, "/", here, none, "none", none, 200},
    // Control: off unless allowed, and then only with the token, on loopback too.
    {"control not allowed", true, false, "/api/control/range", here, here_origin, none, kToken, 403},
    {"control without token", true, true, "/api/control/range", here, here_origin, none, none, 403},
    {"control with a wrong token", true, true, "/api/control/lasers", here, here_origin, none,
     "0123456789abcdef0123456789abcdee", 403},
    {"control with a prefix of the token", true, true, "/api/control/lasers", here, here_origin, none,
     "0123456789abcdef", 403},
    {"control with the token", true, true, "/api/control/range", here, here_origin, none, kToken, 200},
    {"control from a foreign page with the token", true, true, "/api/control/range", here,
     "http://attacker.example", none, kToken, 403},
    // Listening on the network: whatever reaches the card needs the token; the page's
    // files (the same for everyone) are loaded by the browser without it.
    {"network, the page's files", false, false, "/view.js", "192.0.2.7:8240", none, none, none, 200},
    {"network, events without token", false, false, "/events", "192.0.2.7:8240", none, none, none, 403},
    {"network, capture without token", false, false, "/api/capture", "192.0.2.7:8240", none, none, none, 403},
    {"network, events with token", false, false, "/events", "192.0.2.7:8240", none, none, kToken, 200},
    {"network, events with an empty token", false, false, "/events", "192.0.2.7:8240", none, none, "", 403},
    {"network, by the machine's name, with token", false, false, "/events", "bench-pc.lan:8240", none, none, kToken,
     200},
    {"network, by name, without token", false, false, "/events", "bench-pc.lan:8240", none, none, none, 403},
    {"network, another port", false, false, "/", "bench-pc.lan:8241", none, none, kToken, 403},
    {"network, path that only starts like events", false, false, "/events2", "192.0.2.7:8240", none, none, none, 200},
    {"network, control allowed, with token", false, true, "/api/control/lasers", "192.0.2.7:8240",
     "http://192.0.2.7:8240", none, kToken, 200},
};

class GuardTable : public ::testing::TestWithParam<Case> {};

// Each row gets a fresh config that differs only in its two flags; port and token are the same
// throughout.
TEST_P(GuardTable, Verdict) {
    const Case& c = GetParam();
    const GuardConfig config{kPort, c.loopback, c.allow_control, kToken};
    // Turns a stored string into the view RequestFacts wants and keeps absent apart from empty.
    // The argument is a reference into the row, which outlives the call, so the views stay valid;
    // a copy taken by value would leave them dangling.
    auto view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    const Verdict v = check_request(config, RequestFacts{c.path, view(c.host), view(c.origin), view(c.fetch_site), view(c.token)});
    // Many rows expect the same 403, so the reason is printed to show which check answered.
    EXPECT_EQ(v.status, c.status) << c.what << ": " << v.reason;
    // A reason is present exactly when the request is refused, because it becomes the body of that
    // answer.
    EXPECT_EQ(v.reason.empty(), v.allowed()) << c.what;
}

// The test names come from the what texts. GoogleTest wants unique names within a suite, so a new
// row needs a text of its own.
INSTANTIATE_TEST_SUITE_P(Requests, GuardTable, ::testing::ValuesIn(kCases), test::ByText<&Case::what>{});

// Without a colon the whole text is taken as the name, and the port counts as 80. Any IPv4 literal
// will do, not only the address the server listens on. The last name has a fitting port and is
// refused for the name alone.
TEST(GuardHost, PortMayBeLeftOutOnlyOnPort80) {
    EXPECT_TRUE(host_acceptable("127.0.0.1", 80));
    EXPECT_TRUE(host_acceptable("localhost", 80));
    EXPECT_FALSE(host_acceptable("127.0.0.1", 8080));
    EXPECT_TRUE(host_acceptable("10.1.2.3:80", 80));
    EXPECT_FALSE(host_acceptable("example.com", 80));
}

}  // namespace
}  // namespace kestrix::view
