// Turns a platform result into a core Result, keeping the platform's error kind.
#pragma once

#include <type_traits>
#include <utility>

#include "kestrix/error.hpp"
#include "platform/udp.hpp"

namespace kestrix {

template <typename T>
Result<T> from_io(platform::IoResult<T>&& r) {
    if (!r) return fail(Error::io(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

}  // namespace kestrix
