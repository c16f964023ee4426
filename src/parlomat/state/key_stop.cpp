#include "parlomat/state/key_stop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kuv {

void KeyThreadStop::request()
{
    requested_.store(true);
    const std::uint64_t one = 1;
    const ssize_t n = ::write(event(), &one, sizeof one);
    (void)n;  // without the event the flag alone stops the thread
}

int KeyThreadStop::event()
{
    std::call_once(made_, [this] { event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC)); });
    return event_.get();
}

}  // namespace kuv
