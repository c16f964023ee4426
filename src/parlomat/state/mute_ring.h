// The mute the ring last showed and the engine was last told; the record
// holds them.
#pragma once

#include <mutex>

namespace kuv {

// Orders the changes of the microphone's mute from the key thread and from
// start-up's main thread, and the ring's patterns from them and from the
// dialogs.
struct MuteRing {
    // Held across one whole change: app_data::key_mute_, the kept file, the
    // engine's call and the ring. Taken by the key thread and start-up only,
    // never under the session lock, and before `mtx`. No callback of the
    // engine takes it, so the engine may call back from inside the call.
    std::mutex change_mtx;
    bool told_engine = false;  // guarded by change_mtx: a change reached the engine in this run

    // Orders the ring's mute patterns and a dialog's patterns, which the
    // mute must follow. Taken before the LED channel's post lock; under the
    // session lock by the dialogs.
    std::mutex mtx;
    bool muted = false;  // guarded by mtx: what the ring last showed
};

}  // namespace kuv
