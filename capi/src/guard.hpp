// The frame of every C function: error-to-code mapping and the per-thread last error.
#pragma once

#include <exception>
#include <string>

#include "kestrix/error.hpp"

namespace kestrix::capi {

inline constexpr const char* kInternalFailure = "internal error (panic) in the kestrix library";

// Result code of an Error kind: -1..-7 and -9, by kind index.
int code_of(const Error& e);
// Replaces the calling thread's last-error text (NUL bytes become spaces).
void set_last_error(std::string text);
const char* last_error_text();

// Runs body (returning Result<int>: the success code) and turns every failure
// into a result code; no exception leaves this function.
template <typename F>
int guard(F&& body) noexcept {
    try {
        auto r = body();
        if (r) return *r;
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

}  // namespace kestrix::capi
