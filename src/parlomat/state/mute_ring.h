// The mute the ring last showed and whether the engine was told of a change;
// the record holds them.
#pragma once

#include "parlomat/base/mutex.h"
#include "parlomat/base/thread_annotations.h"
#include "parlomat/files/state_flush.h"
#include "parlomat/state/dialog_gate.h"
#include "parlomat/state/service_peer.h"

namespace kuv {

// Orders the changes of the microphone's mute from the key thread and from
// start-up's main thread, and the ring's patterns from them and from the
// dialogs.
struct MuteRing {
    // Held across one whole change: app_data::key_mute_, the kept file, the
    // engine's call and the ring. Taken by the key thread and start-up only,
    // never under the session lock. No callback of the engine takes it, so
    // the engine may call back from inside the call made under it.
    Mutex change_mtx ACQUIRED_BEFORE(EngineCalls::mtx_, StateFlush::mtx_, mtx);
    bool told_engine GUARDED_BY(change_mtx) = false;  // a change reached the engine in this run

    // Held across the LED post that shows the state, and across a dialog's
    // post that the mute must follow, so that the ring shows them in the
    // order they were made: the LED channel's post lock is taken under it.
    // Taken under the session lock by the dialogs.
    Mutex mtx ACQUIRED_BEFORE(ServicePeer::mtx);
    bool muted GUARDED_BY(mtx) = false;
};

}  // namespace kuv
