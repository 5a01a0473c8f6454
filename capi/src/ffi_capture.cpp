// Capture accessors and CSV: the arrays point into the capture, nothing is copied.
#include <cstdio>
#include <span>

#include "ffi_convert.hpp"
#include "ffi_guard.hpp"
#include "ffi_handles.hpp"
#include "kestrix.h"

using namespace kestrix;
using namespace kestrix::capi;

namespace {

constexpr std::size_t kCsvBuffer = 8192;

// The group of a capture, or nullptr for a NULL capture or a group other than 0 and 1.
const GroupCapture* group_of(const kestrix_capture* capture, uint32_t group) {
    // group is unsigned, so a caller's -1 arrives as a huge value and is refused by the same test.
    if (capture == nullptr || group > 1) return nullptr;
    // The pointer refers into the capture and is good only as long as the capture lives.
    return &capture->value.group(static_cast<int>(group));
}

// An array accessor's answer: the first element and *len, or NULL and 0 when empty.
template <typename T>
const T* array_out(std::span<const T> values, size_t* len) {
    // len counts elements, not bytes, and may be NULL.
    if (len) *len = values.size();
    // An empty span may still carry a non-null data pointer, so NULL is returned explicitly.
    return values.empty() ? nullptr : values.data();
}

// The span an accessor returns, or an empty one for bad arguments.
template <typename T, typename Pick>
const T* array_of(const kestrix_capture* capture, uint32_t group, size_t* len, Pick&& pick) {
    return quiet<const T*>(nullptr, [&]() -> const T* {
        const GroupCapture* g = group_of(capture, group);
        // A bad capture or group skips pick but still goes through array_out, so *len becomes 0
        // instead of keeping an old value.
        return array_out<T>(g ? pick(*g) : std::span<const T>{}, len);
    });
}

// The file behind kestrix_capture_write_csv, closed on every path.
struct File {
    std::FILE* f = nullptr;
    ~File() {
        // Covers the early returns; the result of fclose is dropped here because an error is
        // already being reported.
        if (f) std::fclose(f);
    }
};

}  // namespace

extern "C" {

KESTRIX_API uint16_t kestrix_capture_channels(const kestrix_capture* capture, uint32_t group) {
    const GroupCapture* g = group_of(capture, group);
    // 0 also stands for a NULL capture or a bad group.
    return g ? g->channels() : 0;
}

KESTRIX_API uint64_t kestrix_capture_points(const kestrix_capture* capture, uint32_t group) {
    const GroupCapture* g = group_of(capture, group);
    return g ? g->points() : 0;
}

KESTRIX_API const int16_t* kestrix_capture_channel(const kestrix_capture* capture, uint32_t group, int channel,
                                                   size_t* len) {
    return array_of<int16_t>(capture, group, len, [&](const GroupCapture& g) {
        // The channel is tested before column is called; a bad channel and a column that isn't
        // there both end as NULL with length 0.
        const auto column = channel >= 0 && channel < kChannels ? g.column(channel) : std::nullopt;
        return column.value_or(std::span<const std::int16_t>{});
    });
}

KESTRIX_API const uint64_t* kestrix_capture_times(const kestrix_capture* capture, uint32_t group, size_t* len) {
    return array_of<uint64_t>(capture, group, len, [](const GroupCapture& g) { return g.times(); });
}

KESTRIX_API const uint8_t* kestrix_capture_sources(const kestrix_capture* capture, uint32_t group, size_t* len) {
    return array_of<uint8_t>(capture, group, len, [](const GroupCapture& g) { return g.sources(); });
}

KESTRIX_API const uint32_t* kestrix_capture_bad_points(const kestrix_capture* capture, uint32_t group, size_t* len) {
    return array_of<uint32_t>(capture, group, len, [](const GroupCapture& g) { return g.bad_points(); });
}

// Returns 1 when *t0 was written and 0 otherwise, leaving *t0 untouched; 0 here isn't success.
KESTRIX_API int kestrix_capture_t0(const kestrix_capture* capture, uint32_t group, uint64_t* t0) {
    const GroupCapture* g = group_of(capture, group);
    if (g == nullptr || t0 == nullptr || !g->t0()) return 0;
    *t0 = *g->t0();
    return 1;
}

KESTRIX_API int kestrix_capture_summary(const kestrix_capture* capture, kestrix_run_summary* out) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(capture, "capture"));
        KESTRIX_TRY(need(out, "out"));
        *out = to_c(capture->value.summary());
        return {};
    });
}

KESTRIX_API int kestrix_capture_write_csv(const kestrix_capture* capture, const char* path) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(capture, "capture"));
        KESTRIX_TRY_ASSIGN(const std::string_view name, need_text(path, "path"));
        // A string_view needn't end in a zero byte, so fopen gets a std::string copy. Mode "wb"
        // empties an existing file and keeps line endings unchanged on Windows.
        File file{std::fopen(std::string(name).c_str(), "wb")};
        if (file.f == nullptr) return fail(Error::from_os(errno));
        // Has to come before the first write to the stream; the NULL buffer lets the C library
        // allocate its own.
        std::setvbuf(file.f, nullptr, _IOFBF, kCsvBuffer);
        KESTRIX_TRY(capture->value.write_csv([&](std::span<const char> chunk) -> Result<void> {
            // A short count is an error and stops the export, leaving the part already written on
            // disk.
            if (std::fwrite(chunk.data(), 1, chunk.size(), file.f) != chunk.size()) return fail(Error::from_os(errno));
            return {};
        }));
        // The handle is taken out of file first, so the destructor can't close it a second time.
        std::FILE* f = std::exchange(file.f, nullptr);
        // fclose writes out what is still buffered, so a full disk may show up only here and must
        // be checked before reporting success.
        if (std::fclose(f) != 0) return fail(Error::from_os(errno));
        return {};
    });
}

// Also ends the life of every array pointer the accessors gave out for this capture; NULL is
// accepted.
KESTRIX_API void kestrix_capture_free(kestrix_capture* capture) { delete capture; }

}
