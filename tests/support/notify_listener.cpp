/*
 * Binds a datagram socket to a given name and hands out the messages that arrive there, one per
 * datagram. The constructor creates and binds the socket or throws; next() waits for a single
 * datagram, and until() calls it repeatedly against one overall deadline. Messages that until()
 * has read are consumed even when it returns nothing.
 */
#include "tests/support/notify_listener.h"

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kuv::test {
namespace {

// Reads errno, so call it directly after the call that failed.
[[noreturn]] void fail(const std::string& call, const std::string& address)
{
    throw std::runtime_error(call + " of the notify socket " + address +
                             " failed: " + std::generic_category().message(errno));
}

}  // namespace

NotifyListener::NotifyListener(std::string address)
    : address_(std::move(address)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    if (!fd_.valid()) {
        fail("socket", address_);
    }
    sockaddr_un name{};
    // One byte of sun_path is kept for a path's terminating zero.
    if (address_.empty() || address_.size() >= sizeof name.sun_path) {
        throw std::runtime_error("no room for the notify socket address " + address_);
    }
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path, address_.data(), address_.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    // An abstract name starts with a zero byte and its length is exact, so "@abc" counts 4 bytes;
    // the path "/abc" counts 5 with its terminating zero.
    if (address_[0] == '@') {
        name.sun_path[0] = '\0';
    } else {
        ++length;
    }
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&name), length) != 0) {
        fail("bind", address_);
    }
}

std::optional<std::string> NotifyListener::next(std::chrono::milliseconds timeout)
{
    pollfd ready{fd_.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    if (n <= 0) {
        return std::nullopt;
    }
    // A longer datagram is cut to this size, as recv drops the rest; an empty one is returned as
    // an empty string.
    char buffer[4096];
    const ssize_t size = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (size < 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(size));
}

std::optional<std::vector<std::string>> NotifyListener::until(const std::string& message,
                                                              std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> messages;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With exactly 0 left, next() still takes a message that is already queued.
        if (left.count() < 0) {
            return std::nullopt;
        }
        auto received = next(left);
        if (!received) {
            return std::nullopt;
        }
        messages.push_back(std::move(*received));
        if (messages.back() == message) {
            return messages;
        }
    }
}

}  // namespace kuv::test
