// The mute the ring last showed; the record holds it.
#pragma once

#include "parlomat/base/mutex.h"
#include "parlomat/base/thread_annotations.h"
#include "parlomat/state/service_peer.h"

namespace kuv {

// Orders the ring's mute patterns from the key thread and from start-up's
// main thread, and holds the state they last showed.
struct MuteRing {
    // Held across the LED post that shows the state, so that two changes
    // reach the ring in the order they were made: the LED channel's post
    // lock is taken under it.
    Mutex mtx ACQUIRED_BEFORE(ServicePeer::mtx);
    bool muted GUARDED_BY(mtx) = false;
};

}  // namespace kuv
