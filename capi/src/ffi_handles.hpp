// What the opaque handles of kestrix.h hold.
#pragma once

#include <optional>
#include <utility>

#include "kestrix/acq.hpp"
#include "kestrix/at.hpp"
#include "kestrix/capture.hpp"
#include "kestrix/device.hpp"
#include "kestrix/run.hpp"
#include "kestrix/trigger.hpp"

// Members are destroyed in reverse order: the run (whose stream sends its last
// acknowledgement on the data socket) goes before the connection it borrows.
struct kestrix_device {
    explicit kestrix_device(kestrix::Device d) : device(std::move(d)) {}

    kestrix::Device device;
    // The run started by kestrix_start (packets only) or kestrix_trigger_start (with
    // its capture under assembly), until it is finished or dropped.
    std::optional<kestrix::Run> run;
    // Behind the arrays of the packet last returned by kestrix_recv, which stay valid
    // after the run is over.
    kestrix::PacketDecoder packets;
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

// A new capture handle holding `capture`, stored in *out.
inline void hand_out(Capture capture, kestrix_capture** out) { *out = new kestrix_capture{std::move(capture)}; }

}  // namespace kestrix::capi
