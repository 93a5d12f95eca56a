#pragma once

#include "desktop/channel_wire.h"
#include "desktop/desktop_module.h"

#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Support {

/// Asks on an agent's channel for a frame and waits until the module hands
/// one over: from then on positions count in the frames' pixels.
inline bool frameArrives(DesktopModule::Channel const& channel, int waitMs = 20000) {
    auto const ask = ChannelWire::Ask::frame;
    if (::send(channel.fd, &ask, 1, MSG_NOSIGNAL) != 1) {
        return false;
    }
    for (;;) {
        pollfd ready{channel.fd, POLLIN, 0};
        if (::poll(&ready, 1, waitMs) <= 0) {
            return false;
        }
        uint8_t bytes[256];
        iovec part{bytes, sizeof bytes};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        auto const got = ::recvmsg(channel.fd, &header, MSG_CMSG_CLOEXEC);
        if (got <= 0) {
            return false;
        }
        if (auto* rights = CMSG_FIRSTHDR(&header); rights != nullptr) {
            int file = -1;
            std::memcpy(&file, CMSG_DATA(rights), sizeof(int));
            ::close(file);
        }
        if (bytes[0] == static_cast<uint8_t>(ChannelWire::Tell::frame)) {
            return true;
        }
    }
}

} // namespace Support
