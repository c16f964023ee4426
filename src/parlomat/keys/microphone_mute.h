// The microphone-mute key, and with show_mute and remember_mute its ring and
// its state kept across a restart. Every change holds the mute's change lock
// (MuteRing::change_mtx) from the kept file to the ring, so that the key,
// the file, the engine and the ring agree whenever the key is pressed, start-
// up's restore included; none waits for the session lock or for the flash.
#pragma once

#include "parlomat/state/app_data.h"

namespace kuv {

// Start-up, main thread, before the key thread: with remember_mute, whether
// the last run left the microphone muted; the key's state then starts so,
// and the thread that makes the kept mute durable starts.
bool read_kept_mute(app_data& data) EXCLUDES(data.mute_ring_.change_mtx);

// Start-up, right after start_service and before readiness: a kept mute is
// given to the engine again (set_mute_mode(1)), and shown with show_mute,
// unless the key was pressed meanwhile.
void restore_mute(app_data& data, bool muted) EXCLUDES(data.mute_ring_.change_mtx);

// After start-up's last ring pattern: the ring shows a mute that is still on.
void show_mute_after_start_up(app_data& data) EXCLUDES(data.mute_ring_.change_mtx);

// Key thread: the mute key's release. The engine is muted or unmuted, the
// state kept (a mute before the engine's call, an unmute after it) and
// shown. False, with nothing changed, once shut-down has begun.
bool toggle_mute(app_data& data) EXCLUDES(data.mute_ring_.change_mtx, session_role);

}  // namespace kuv
