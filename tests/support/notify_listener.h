// A test playing the service manager: a bound AF_UNIX datagram socket that
// receives what the daemon says through $NOTIFY_SOCKET.
//
// Not thread-safe: one test thread reads one listener.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "posix/unique_fd.h"

namespace kuv::test {

class NotifyListener {
public:
    // `address` as $NOTIFY_SOCKET names it: a path, or '@' and an abstract
    // name. std::runtime_error, with the failed call and why, when it cannot
    // be bound.
    explicit NotifyListener(std::string address);

    const std::string& address() const { return address_; }

    // The next message, or nothing when none came within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Every message up to and with the first that equals `message`; nothing
    // when that one did not come within `timeout`.
    std::optional<std::vector<std::string>> until(const std::string& message,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    std::string address_;
    UniqueFd fd_;
};

}  // namespace kuv::test
