// How the key thread is told to end; the record holds one.
#pragma once

#include <atomic>

#include "posix/lazy_event.h"

namespace kuv {

// A flag, and an eventfd that wakes the thread while it waits for its
// device. Without the event (eventfd failed) the thread looks at the flag at
// its retry pace, so a stop never hangs. The event is made when first
// needed: by the thread's first wait, or by a stop that comes before it.
// Thread-safe.
class KeyThreadStop {
public:
    void request();
    bool requested() const { return requested_.load(); }
    // The event's descriptor, or -1 when it could not be made.
    int event() { return event_.fd(); }

private:
    std::atomic<bool> requested_{false};
    LazyEvent event_;
};

}  // namespace kuv
