// The mute the ring last showed; the record holds it.
#pragma once

#include <mutex>

namespace kuv {

// Orders the ring's mute patterns from the key thread and from start-up's
// main thread, and holds the state they last showed. Its lock is taken
// before the LED channel's post lock.
struct MuteRing {
    std::mutex mtx;
    bool muted = false;
};

}  // namespace kuv
