// The frame of every C function: the guard, error-to-code mapping, the per-thread
// last error, and the argument checks and copies that function bodies are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "kestrix/board.hpp"
#include "kestrix/error.hpp"
#include "kestrix/monitor.hpp"

namespace kestrix::capi {

inline constexpr const char* kInternalFailure = "internal error (panic) in the kestrix library";

// Result code of an Error kind: -1..-7 and -9, by kind index.
int code_of(const Error& e);
// Replaces the calling thread's last-error text (NUL bytes become spaces).
void set_last_error(std::string text);
const char* last_error_text();

// Runs body (returning Result<int>, the success code, or Result<void> for 0) and
// turns every failure into a result code; no exception leaves this function.
template <typename F>
int guard(F&& body) noexcept {
    try {
        auto r = body();
        if (r) {
            if constexpr (std::is_void_v<typename decltype(r)::value_type>)
                return 0;
            else
                return *r;
        }
        set_last_error(r.error().display());
        return code_of(r.error());
    } catch (...) {
        try {
            set_last_error(kInternalFailure);
        } catch (...) {
        }
        return -8;
    }
}

// For the functions without a result code: body's value, or `fallback` when an
// internal failure was caught. The last-error text is never touched.
template <typename T, typename F>
T quiet(T fallback, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// ---- Argument checks, each InvalidArgument with the text callers see.

// The argument is outside what the function takes: this text.
Result<void> invalid(const char* message);
// "{name}: null pointer".
Result<void> need(const void* p, const char* name);
// A NUL-terminated text: "{name}: null pointer", then "{name}: not UTF-8".
Result<std::string_view> need_text(const char* text, const char* name);
// An int standing for a channel index: "channel index 0..=11" when negative, then check_channel.
Result<std::uint8_t> channel_arg(int channel);
// An int standing for a statistics window: "window 0..=2" when negative, then window_from_index.
Result<Window> window_arg(int window);
// An int standing for a range in volts: "range: 10, 5 or 2" when negative, then range_from_volts.
Result<Range> range_arg(int volts);
// The text argument `ip` as a dotted-quad address (first octet in bits 31-24):
// need_text, then "ip: not an IPv4 address".
Result<std::uint32_t> ipv4_arg(const char* ip);

// ---- Copies into caller memory.

// At most len - 1 bytes of text and a NUL; nothing when buf is NULL or len is 0.
void copy_text(std::string_view text, char* buf, std::size_t len);
template <std::size_t N>
void copy_text(std::string_view text, char (&field)[N]) {
    copy_text(text, field, N);
}

// Applies change to a copy of handle->value and stores the copy only when change
// succeeds, so that a failing setter leaves the handle as it was. `name` is the
// handle's parameter name, checked first.
template <typename Handle, typename Change>
int edit(Handle* handle, const char* name, Change&& change) noexcept {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(handle, name));
        auto copy = handle->value;
        KESTRIX_TRY(change(copy));
        handle->value = std::move(copy);
        return {};
    });
}

}  // namespace kestrix::capi
