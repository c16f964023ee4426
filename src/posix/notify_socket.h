// The sending end of a service manager's notification socket: datagrams
// such as "READY=1" to the AF_UNIX address in $NOTIFY_SOCKET, the protocol
// that systemd documents as stable, so no client library is needed. An
// address that begins with '@' names the abstract namespace.
//
// send() may be called from any thread: each message is one sendto() on a
// datagram socket, which the kernel keeps whole. It never waits: a manager
// that does not read its queue loses the messages that do not fit, and the
// sender goes on.
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "posix/unique_fd.h"

namespace kuv {

class NotifySocket {
public:
    // One that sends nothing: there is no service manager to tell.
    NotifySocket() = default;

    // Without an address (null or empty) the socket sends nothing and
    // failed() is false. A socket that cannot be made, or an address that
    // does not fit, leaves failed() true with errno set.
    explicit NotifySocket(const char* address)
    {
        if (address == nullptr || *address == '\0') {
            return;
        }
        const std::size_t length = std::strlen(address);
        if (length >= sizeof address_.sun_path || (address[0] != '/' && address[0] != '@')) {
            failed_ = true;
            errno = length >= sizeof address_.sun_path ? ENAMETOOLONG : EINVAL;
            return;
        }
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path, address, length);
        if (address[0] == '@') {
            address_.sun_path[0] = '\0';
            // An abstract name is exactly its bytes: no terminating null.
            address_length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
        } else {
            address_length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
        }
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        failed_ = !fd_.valid();
    }

    // Whether there is a service manager to tell.
    bool active() const { return fd_.valid(); }
    bool failed() const { return failed_; }

    // True when sent or when there is no one to tell; false with errno set
    // when sendto() failed, EAGAIN when the manager's queue is full.
    bool send(std::string_view message) const
    {
        if (!active()) {
            return true;
        }
        ssize_t sent = -1;
        do {
            sent = ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&address_), address_length_);
        } while (sent < 0 && errno == EINTR);
        return sent >= 0;
    }

private:
    UniqueFd fd_;
    sockaddr_un address_{};
    socklen_t address_length_ = 0;
    bool failed_ = false;
};

}  // namespace kuv
