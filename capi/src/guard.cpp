/*
 * Maps errors to negative result codes and keeps the latest error text per thread, so a caller
 * must read it on the thread whose call failed.
 */
#include "guard.hpp"

#include <algorithm>

#include "kestrix.h"

namespace kestrix::capi {

namespace {
thread_local std::string t_last_error;

// Indexed by kind_index(), so the order matters; -8 is left out because guard returns it for
// exceptions.
constexpr int kCodes[] = {-1, -2, -3, -4, -5, -6, -7, -9};
}  // namespace

int code_of(const Error& e) { return kCodes[e.kind_index()]; }

void set_last_error(std::string text) {
    // C callers would stop reading at an embedded NUL.
    std::replace(text.begin(), text.end(), '\0', ' ');
    t_last_error = std::move(text);
}

// The pointer refers to the thread's own string and may dangle after that thread's next
// set_last_error.
const char* last_error_text() { return t_last_error.c_str(); }

}  // namespace kestrix::capi

extern "C" {

KESTRIX_API const char* kestrix_version(void) { return "0.2.0"; }

KESTRIX_API const char* kestrix_last_error(void) { return kestrix::capi::last_error_text(); }

}
