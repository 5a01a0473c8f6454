// The start sequence of a run, apart from the stream type, so that its order can
// be checked with a stand-in stream.
#pragma once

#include <type_traits>
#include <utility>

#include "kestrix/error.hpp"
#include "kestrix/reg.hpp"
#include "kestrix/regmap.hpp"

namespace kestrix {

Result<void> ensure_idle(RegisterAccess& regs);

// `open` returns Result<Stream>; a stream that fails a later step is destroyed,
// which closes it with its final acknowledgement.
template <typename Open>
auto start_sequence(RegisterAccess& regs, Open&& open) -> std::invoke_result_t<Open> {
    KESTRIX_TRY(ensure_idle(regs));
    KESTRIX_TRY_ASSIGN(const std::uint32_t control, regs.read(REG_ACQ_CONTROL));
    // The flag is sticky: cleared now, it reports on this START alone.
    if (control & kAcqStartRejected) KESTRIX_TRY(regs.write(REG_ACQ_CONTROL, kAcqClearRejected));
    // Opened before START: its drain would otherwise discard the new run's packets.
    KESTRIX_TRY_ASSIGN(auto stream, std::forward<Open>(open)());
    KESTRIX_TRY(regs.write(REG_ACQ_CONTROL, kAcqStart));
    KESTRIX_TRY_ASSIGN(const std::uint32_t after, regs.read(REG_ACQ_CONTROL));
    if (after & kAcqStartRejected)
        return fail(Error::busy("START rejected: another acquisition was started in the meantime"));
    return stream;
}

}  // namespace kestrix
