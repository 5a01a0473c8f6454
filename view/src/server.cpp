/*
 * Connects HTTP requests to the hub and the watcher. A request first goes through the pre-routing
 * handler, where the guard decides; what passes reaches a built-in page file, the event stream or
 * one of the POST routes. The stream draws text from the hub for as long as the page stays. A
 * capture request is merely noted and its result comes back over the stream, whereas a control
 * request holds its response until the serial side answers or the wait runs out.
 */
#include "server.hpp"

#include <httplib.h>

#include <charconv>

#include "page_files.hpp"

namespace kestrix::view {

namespace {

using namespace std::chrono_literals;

// Keeps a missing header (nullopt) apart from one sent empty; the has_header test is what makes
// the unchecked find valid.
std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    // The value lives in the request's header map, which outlives the check.
    return std::string_view(req.headers.find(name)->second);
}

std::string content_type(std::string_view path) {
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".png")) return "image/png";
    return "text/html; charset=utf-8";
}

// Nullopt covers missing as well as malformed or above max, so callers refuse them alike. For max
// 2, 2 passes while 3, -1 and 2x do not.
std::optional<unsigned> param_number(const httplib::Request& req, const char* name, unsigned max) {
    if (!req.has_param(name)) return std::nullopt;
    const std::string text = req.get_param_value(name);
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > max) return std::nullopt;
    return v;
}

void answer(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// S0A..S2D, S0..S2 or ALL, in any case.
std::optional<Target> parse_target(std::string text) {
    for (auto& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (text == "ALL") return Target::all();
    // S1 becomes slot 1 here; a longer name such as S1B goes on to parse_input.
    if (text.size() == 2 && text[0] == 'S' && text[1] >= '0' && text[1] <= '2')
        return Target::slot(static_cast<std::uint8_t>(text[1] - '0'));
    if (auto input = parse_input(text)) return Target::input(*input);
    return std::nullopt;
}

// An empty command means the parameters did not parse. What control returns is the failure text,
// so nullopt is the success case.
void run_control(httplib::Response& res, CardWatch& watch, std::optional<ControlCommand> command) {
    if (!command) return answer(res, 400, "请求的参数不对");
    if (auto failed = watch.control(*command, 20s)) return answer(res, 502, *failed);
    answer(res, 200, "好");
}

}  // namespace

void install_routes(httplib::Server& server, const GuardConfig& guard, Hub& hub, CardWatch& watch) {
    // Not framed by another site, not cached, and the token in the address goes nowhere else.
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"},
                                {"Content-Security-Policy",
                                 "default-src 'self'; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'"}});
    // The guard is copied into the handler, so it must be complete before this call, port and
    // token included; later changes do not reach it.
    server.set_pre_routing_handler([guard](const httplib::Request& req, httplib::Response& res) {
        // Holds the token while check_request looks at it through a view. The header wins over the
        // query parameter, which serves where a page cannot set headers, as with EventSource.
        std::optional<std::string> token;
        if (req.has_header("X-Kestrix-Token"))
            token = req.get_header_value("X-Kestrix-Token");
        else if (req.has_param("token"))
            token = req.get_param_value("token");
        const Verdict v = check_request(guard, RequestFacts{req.path, header(req, "Host"), header(req, "Origin"),
                                                            header(req, "Sec-Fetch-Site"),
                                                            token ? std::optional<std::string_view>(*token) : std::nullopt});
        // Unhandled passes the request on to its route; Handled ends it with the refusal already
        // written.
        if (v.allowed()) return httplib::Server::HandlerResponse::Unhandled;
        answer(res, v.status, v.reason);
        return httplib::Server::HandlerResponse::Handled;
    });

    for (const PageFile& file : page_files()) {
        const std::string path(file.path);
        const std::string type = content_type(path);
        const auto serve = [file, type](const httplib::Request&, httplib::Response& res) {
            res.set_content(file.body.data(), file.body.size(), type);
        };
        server.Get(path, serve);
        if (path == "/index.html") server.Get("/", serve);
    }

    server.Get("/events", [&hub](const httplib::Request& req, httplib::Response& res) {
        const auto window = param_number(req, "window", 2);
        if (!window) return answer(res, 400, "window 应为 0、1 或 2");
        // The provider runs after this handler has returned and shares the reader with the closing
        // callback, whose leave matches this join.
        auto reader = std::make_shared<Hub::Reader>(hub.join(*window));
        auto first = std::make_shared<bool>(true);
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&hub, reader, first](std::size_t, httplib::DataSink& sink) {
                // A page whose program went away tries again after a second.
                std::string text = *first ? "retry: 1000\n\n" : "";
                *first = false;
                // The one-second limit lets a quiet stream notice the close and send its
                // keep-alive line.
                text += hub.next(*reader, 1s);
                if (hub.closed()) return false;
                if (text.empty()) text = ":\n\n";  // keeps the connection seen as alive
                return sink.write(text.data(), text.size());
            },
            [&hub, reader](bool) { hub.leave(*reader); });
    });

    server.Post("/api/capture", [&watch](const httplib::Request& req, httplib::Response& res) {
        const auto dec = param_number(req, "dec", kMaxCaptureDecimation);
        if (!dec) return answer(res, 400, "dec 应为 0..15");
        watch.request_capture(static_cast<std::uint8_t>(*dec));
        // Accepted, not done: the samples or an error follow as a Raw event.
        answer(res, 202, "已请求");
    });

    server.Post("/api/control/range", [&watch](const httplib::Request& req, httplib::Response& res) {
        std::optional<ControlCommand> command;
        const auto target = parse_target(req.get_param_value("target"));
        const auto v = param_number(req, "volts", 10);
        // The limit of 10 is a first sieve; range_from_volts decides which values name a range.
        if (target && v)
            if (auto range = range_from_volts(static_cast<std::int32_t>(*v))) command = SetRange{*target, *range};
        run_control(res, watch, command);
    });

    server.Post("/api/control/lasers", [&watch](const httplib::Request& req, httplib::Response& res) {
        std::optional<ControlCommand> command;
        const auto sfp0 = param_number(req, "sfp0", 1);
        const auto sfp1 = param_number(req, "sfp1", 1);
        // Both states are required, since SetLasers carries the two together; with one missing,
        // nothing is changed.
        if (sfp0 && sfp1) command = SetLasers{*sfp0 == 1, *sfp1 == 1};
        run_control(res, watch, command);
    });
}

}  // namespace kestrix::view
