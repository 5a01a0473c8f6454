// What the opaque handles of kestrix.h hold.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrix/acq.hpp"
#include "kestrix/at.hpp"
#include "kestrix/capture.hpp"
#include "kestrix/device.hpp"
#include "kestrix/stream.hpp"
#include "kestrix/trigger.hpp"

// Members are destroyed in reverse order: the stream (which sends its last
// acknowledgement on the data socket) goes before the connection it borrows.
struct kestrix_device {
    explicit kestrix_device(kestrix::Device d) : device(std::move(d)) {}

    kestrix::Device device;
    std::optional<kestrix::PointStream> stream;
    // The capture of a triggered run while its packets are being collected.
    std::optional<kestrix::Capture> assembling;
    // Behind the arrays of the packet last returned by kestrix_recv.
    std::vector<std::int16_t> samples;
    std::vector<std::uint64_t> times;
    std::vector<std::uint8_t> sources;
    std::vector<std::uint8_t> invalid;
};

struct kestrix_config {
    kestrix::AcqConfig value;
};

struct kestrix_trigger {
    kestrix::TriggerConfig value;
};

struct kestrix_capture {
    kestrix::Capture value;
};

struct kestrix_at {
    kestrix::AtPort port;
};

namespace kestrix::capi {

// Releases the handle's stream (with its last acknowledgement) and capture under assembly.
inline void drop_run(kestrix_device& dev) {
    dev.assembling.reset();
    dev.stream.reset();
}

// A new capture handle holding `capture`, stored in *out.
inline void hand_out(Capture capture, kestrix_capture** out) { *out = new kestrix_capture{std::move(capture)}; }

}  // namespace kestrix::capi
