/*
 * Opens a point stream with the data socket, address and port of a device.
 */
#include "kestrix/device.hpp"
#include "kestrix/stream.hpp"

namespace kestrix {

Result<PointStream> PointStream::open(Device& device) {
    return open(device, device.data_socket(), device.config().ip, device.config().data_port);
}

}  // namespace kestrix
