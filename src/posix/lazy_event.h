// An eventfd made when first needed: most runs never need it, and one that
// cannot be made (out of descriptors) leaves its users to their fallback.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "posix/unique_fd.h"

namespace kuv {

// Thread-safe. Not blocking, so that draining an empty event returns at once.
class LazyEvent {
public:
    // The descriptor, or -1 when it could not be made.
    int fd()
    {
        std::call_once(made_, [this] { event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
        return event_.get();
    }
    // Makes the descriptor readable; without one, nothing.
    void signal()
    {
        const std::uint64_t one = 1;
        const ssize_t n = ::write(fd(), &one, sizeof one);
        (void)n;
    }
    // Readable no more until the next signal.
    void drain()
    {
        std::uint64_t count = 0;
        const ssize_t n = ::read(fd(), &count, sizeof count);
        (void)n;
    }

private:
    std::once_flag made_;
    UniqueFd event_;
};

}  // namespace kuv
