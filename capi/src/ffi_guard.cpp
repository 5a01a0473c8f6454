/*
 * Keeps the error text of each thread and implements the argument checks that the C functions
 * share. A failed check returns an InvalidArgument error, which guard turns into a code through
 * code_of and a text through set_last_error. The caller then reads the text with
 * kestrix_last_error on the same thread.
 */
#include "ffi_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kestrix.h"
#include "kestrix/ipv4.hpp"
#include "kestrix/utf8.hpp"

namespace kestrix::capi {

namespace {
thread_local std::string t_last_error;

// Indexed by the error kind, so the order must follow the kinds of Error: index 7 gives -9. The
// gap at -8 is the code guard returns for a caught exception.
constexpr int kCodes[] = {-1, -2, -3, -4, -5, -6, -7, -9};
}  // namespace

int code_of(const Error& e) { return kCodes[e.kind_index()]; }

void set_last_error(std::string text) {
    // An embedded NUL would end the text early for a C caller.
    std::replace(text.begin(), text.end(), '\0', ' ');
    t_last_error = std::move(text);
}

// The pointer holds until the next failure on this thread replaces the text.
const char* last_error_text() { return t_last_error.c_str(); }

Result<void> invalid(const char* message) { return fail(Error::invalid_argument(message)); }

Result<void> need(const void* p, const char* name) {
    if (p == nullptr) return fail(Error::invalid_argument(fmt::format("{}: null pointer", name)));
    return {};
}

Result<std::string_view> need_text(const char* text, const char* name) {
    KESTRIX_TRY(need(text, name));
    // The view refers to the caller's memory and copies nothing.
    const std::string_view s(text);
    if (!is_utf8(s)) return fail(Error::invalid_argument(fmt::format("{}: not UTF-8", name)));
    return s;
}

Result<std::uint8_t> channel_arg(int channel) {
    if (channel < 0) return fail(Error::invalid_argument("channel index 0..=11"));
    return check_channel(static_cast<std::uint32_t>(channel));
}

Result<Window> window_arg(int window) {
    if (window < 0) return fail(Error::invalid_argument("window 0..=2"));
    return window_from_index(static_cast<std::uint64_t>(window));
}

Result<Range> range_arg(int volts) {
    if (volts < 0) return fail(Error::invalid_argument("range: 10, 5 or 2"));
    return range_from_volts(volts);
}

Result<std::uint32_t> ipv4_arg(const char* ip) {
    KESTRIX_TRY_ASSIGN(const std::string_view text, need_text(ip, "ip"));
    std::uint32_t addr = 0;
    if (!platform::parse_ipv4(text, addr)) return fail(Error::invalid_argument("ip: not an IPv4 address"));
    return addr;
}

void copy_text(std::string_view text, char* buf, std::size_t len) {
    if (buf == nullptr || len == 0) return;
    // One byte is kept for the NUL: len = 12 leaves 11 for text.
    const std::size_t n = std::min(text.size(), len - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

}  // namespace kestrix::capi

extern "C" {

KESTRIX_API const char* kestrix_version(void) { return KESTRIX_FFI_VERSION; }

KESTRIX_API const char* kestrix_last_error(void) { return kestrix::capi::last_error_text(); }

}
