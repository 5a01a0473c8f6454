/*
 * Builds error values from system codes, serial failures, command answers and plain messages, and
 * renders them as a readable sentence or a quoted debug form. The kind and the payload must agree:
 * I/O errors hold an IoError, At errors an AtPayload and the rest a string. The renderers rely on
 * that pairing, while the accessors inspect the payload and return something empty or null when it
 * is of another type.
 */
#include "kestrix/error.hpp"

#include <fmt/format.h>

namespace kestrix {

namespace {

// Rust-like debug quoting of a text: double quotes, backslash escapes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Other bytes pass unchanged, so UTF-8 text stays readable.
        default: out += c;
        }
    }
    out += '"';
    return out;
}

const std::string& empty_string() {
    // Static, so accessors can return a reference that outlives the call.
    static const std::string empty;
    return empty;
}

class OtherIoCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kestrix.io"; }
    // The text is the same for every value; the specific description travels in IoError::message.
    std::string message(int) const override { return "other"; }
};

}  // namespace

const std::error_category& other_io_category() {
    // Error categories compare by address, so there must be exactly one instance.
    static const OtherIoCategory category;
    return category;
}

// The value is 1 because an error_code of 0 tests as "no error".
std::error_code other_io_kind() { return {1, other_io_category()}; }

std::string IoError::display() const {
    if (os_error) return fmt::format("{} (os error {})", message, code.value());
    return message;
}

std::string IoError::debug() const {
    if (os_error) return fmt::format("Os {{ code: {}, message: {} }}", code.value(), quoted(message));
    // A serial failure "x" comes out as Custom { kind: kestrix.io:1 (other), error: "x" }.
    return fmt::format("Custom {{ kind: {}:{} ({}), error: {} }}", code.category().name(), code.value(),
                       code.message(), quoted(message));
}

// The system category interprets errnum as the platform's native error number.
Error Error::from_os(int errnum) { return io(std::error_code(errnum, std::system_category())); }

Error Error::io(std::error_code code) {
    // The category's own text, without the " (os error N)" suffix that display() adds.
    const bool os = code.category() == std::system_category() || code.category() == std::generic_category();
    return Error(IoError{code, code.message(), os});
}

Error Error::io(std::errc kind, std::string message) {
    // The flag is false although the code is in the generic category: the text is the caller's, so
    // display() adds no error number.
    return Error(IoError{std::make_error_code(kind), std::move(message), false});
}

Error Error::from_serial(std::string description) {
    // This kind matches no std::errc, so is_io() is false for serial failures; the description is
    // what tells them apart.
    return Error(IoError{other_io_kind(), std::move(description), false});
}

Error Error::at(std::string command, std::vector<std::string> lines) {
    return Error(AtPayload{std::move(command), std::move(lines)});
}

const char* Error::kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Protocol: return "Protocol";
    case ErrorKind::At: return "At";
    case ErrorKind::Parse: return "Parse";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::Device: return "Device";
    case ErrorKind::Busy: return "Busy";
    }
    // Reached only for a value outside the enumeration. Leaving out a default case lets the
    // compiler warn about a new kind that is not handled.
    return "?";
}

std::string Error::display() const {
    switch (kind_) {
    case ErrorKind::Io: return "I/O error: " + std::get<IoError>(payload_).display();
    case ErrorKind::Timeout: return "timeout: " + message();
    case ErrorKind::Protocol: return "protocol error: " + message();
    case ErrorKind::At: {
        // std::get throws if the payload does not match the kind.
        const auto& at = std::get<AtPayload>(payload_);
        std::string out = at.command + " -> ERROR";
        // Command "AT+X" with lines "a" and "b" reads "AT+X -> ERROR (a | b)"; with no lines the
        // brackets are left out.
        if (!at.lines.empty()) out += fmt::format(" ({})", fmt::join(at.lines, " | "));
        return out;
    }
    case ErrorKind::Parse: return "cannot parse the answer: " + message();
    case ErrorKind::InvalidArgument: return "invalid argument: " + message();
    case ErrorKind::Device: return "device error: " + message();
    case ErrorKind::Busy: return "busy: " + message();
    }
    return {};
}

std::string Error::debug() const {
    if (const auto* io = io_error()) return fmt::format("Io({})", io->debug());
    if (kind_ == ErrorKind::At) {
        const auto& at = std::get<AtPayload>(payload_);
        std::vector<std::string> q;
        // Each line is quoted before joining, so a comma inside a line cannot be taken for a
        // separator.
        for (const auto& l : at.lines) q.push_back(quoted(l));
        return fmt::format("At(command: {}, lines: [{}])", quoted(at.command), fmt::join(q, ", "));
    }
    return fmt::format("{}({})", kind_name(kind_), quoted(message()));
}

// Points into this error, so it must not outlive it; null for anything but an I/O error.
const std::error_code* Error::cause() const {
    const auto* io = io_error();
    return io ? &io->code : nullptr;
}

bool Error::is_io(std::errc kind) const {
    const auto* io = io_error();
    // Comparing with std::errc goes through the category's mapping, so a native system code
    // matches its portable equivalent.
    return io && io->code && io->code == kind;
}

// Empty for I/O and At errors, whose text sits in their own payloads.
const std::string& Error::message() const {
    if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
    return empty_string();
}

const std::string& Error::command() const {
    if (const auto* at = std::get_if<AtPayload>(&payload_)) return at->command;
    return empty_string();
}

const std::vector<std::string>& Error::lines() const {
    static const std::vector<std::string> none;
    if (const auto* at = std::get_if<AtPayload>(&payload_)) return at->lines;
    return none;
}

}  // namespace kestrix
