// The one failure type of the core library and the Result alias built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace kestrix {

// Kind order is fixed: the C API maps the kind index to its result codes.
enum class ErrorKind : std::uint8_t { Io, Timeout, Protocol, At, Parse, InvalidArgument, Device, Busy };

// The platform kind "other": an I/O failure that matches no std::errc (the
// serial-port layer's own failures). Its code is non-zero, so it tests as an error.
const std::error_category& other_io_category();
std::error_code other_io_kind();

// An I/O failure as the platform reported it. `code` carries the platform's kind
// (compare with std::errc); `os_error` tells whether it came from the operating
// system (the display then ends with " (os error N)") or was made by the program.
struct IoError {
    std::error_code code;
    std::string message;
    bool os_error = false;

    std::string display() const;
    std::string debug() const;
};

class Error {
public:
    // Io from an operating-system error number (errno).
    static Error from_os(int errnum);
    // Io from an operating-system error code (system or generic category: shown
    // with " (os error N)"); any other category keeps its message, without the suffix.
    static Error io(std::error_code code);
    // Io made by the program itself: platform kind plus own message, no OS code.
    static Error io(std::errc kind, std::string message);
    // Io from the serial-port layer's own description; kind "other" (other_io_kind()).
    static Error from_serial(std::string description);

    static Error timeout(std::string msg) { return Error(ErrorKind::Timeout, std::move(msg)); }
    static Error protocol(std::string msg) { return Error(ErrorKind::Protocol, std::move(msg)); }
    static Error at(std::string command, std::vector<std::string> lines);
    static Error parse(std::string msg) { return Error(ErrorKind::Parse, std::move(msg)); }
    static Error invalid_argument(std::string msg) { return Error(ErrorKind::InvalidArgument, std::move(msg)); }
    static Error device(std::string msg) { return Error(ErrorKind::Device, std::move(msg)); }
    static Error busy(std::string msg) { return Error(ErrorKind::Busy, std::move(msg)); }

    ErrorKind kind() const { return kind_; }
    // 0..7 in the order of ErrorKind.
    int kind_index() const { return static_cast<int>(kind_); }
    static const char* kind_name(ErrorKind kind);

    // The display text, e.g. "timeout: no answer from ...".
    std::string display() const;
    // Diagnostic form: kind name and payload.
    std::string debug() const;

    // The I/O error of an Io error; nullptr for every other kind.
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
    // Underlying cause: the I/O error's code for Io, nullptr otherwise.
    const std::error_code* cause() const;
    // True when this is an Io error of the given platform kind.
    bool is_io(std::errc kind) const;
    // The message of a text kind; empty for Io and At.
    const std::string& message() const;
    // The command and answer lines of an At error; empty otherwise.
    const std::string& command() const;
    const std::vector<std::string>& lines() const;

private:
    struct AtPayload {
        std::string command;
        std::vector<std::string> lines;
    };
    Error(ErrorKind kind, std::string msg) : kind_(kind), payload_(std::move(msg)) {}
    Error(IoError io) : kind_(ErrorKind::Io), payload_(std::move(io)) {}
    Error(AtPayload at) : kind_(ErrorKind::At), payload_(std::move(at)) {}

    ErrorKind kind_;
    std::variant<std::string, IoError, AtPayload> payload_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kestrix

// Propagation helpers: return the error of a failed Result from the enclosing
// function, whose return type must accept std::unexpected<Error>.
#define KESTRIX_CONCAT_INNER(a, b) a##b
#define KESTRIX_CONCAT(a, b) KESTRIX_CONCAT_INNER(a, b)

// The error is moved out of a temporary and copied out of a named Result, so a
// Result the caller still owns is never emptied behind its back.
#define KESTRIX_FORWARD_ERROR(r) std::unexpected(std::forward<decltype(r)>(r).error())

// KESTRIX_TRY(expr): evaluate a Result and propagate its error.
#define KESTRIX_TRY(expr)                                                          \
    do {                                                                           \
        auto&& kestrix_try_result = (expr);                                        \
        if (!kestrix_try_result) return KESTRIX_FORWARD_ERROR(kestrix_try_result); \
    } while (0)

// KESTRIX_TRY_ASSIGN(decl, expr): e.g. KESTRIX_TRY_ASSIGN(auto v, dev.read(0));
#define KESTRIX_TRY_ASSIGN(decl, expr) \
    KESTRIX_TRY_ASSIGN_IMPL(KESTRIX_CONCAT(kestrix_try_value_, __LINE__), decl, expr)
#define KESTRIX_TRY_ASSIGN_IMPL(tmp, decl, expr) \
    auto&& tmp = (expr);                         \
    if (!tmp) return KESTRIX_FORWARD_ERROR(tmp); \
    decl = *std::forward<decltype(tmp)>(tmp)
