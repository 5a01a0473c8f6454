// The control message that makes one send carry consecutive datagrams of one size.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace kestrix::platform {

// Room for the control message of segmented_send.
inline constexpr std::size_t kSegmentControlBytes = CMSG_SPACE(sizeof(std::uint16_t));

// Makes the send of `msg` one of datagrams of `segment` bytes (the last may be shorter);
// `control` (kSegmentControlBytes, aligned for cmsghdr) holds the message.
inline void segmented_send(msghdr& msg, void* control, std::uint16_t segment) {
    msg.msg_control = control;
    msg.msg_controllen = kSegmentControlBytes;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

}  // namespace kestrix::platform
