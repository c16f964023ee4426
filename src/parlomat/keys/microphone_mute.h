// show_mute and remember_mute: the ring shows the microphone's mute, and a
// muted microphone stays muted across a restart. The key thread's mute key
// calls the engine; these come before and after that call.
#pragma once

#include "parlomat/state/app_data.h"

namespace kuv {

// Start-up, main thread, before the key thread: with remember_mute, whether
// the last run left the microphone muted; the key's state then starts so.
bool read_kept_mute(app_data& data);

// Start-up, right after start_service and before readiness: a kept mute is
// given to the engine again (set_mute_mode(1)), and shown with show_mute.
void restore_mute(app_data& data, bool muted);

// After start-up's last ring pattern: the ring shows a mute that is still on.
void show_mute_after_start_up(app_data& data);

// Key thread, before the engine is told. A mute is kept first: a daemon that
// dies right after muting the engine comes back muted.
void before_mute_change(const app_data& data, bool muting);

// Key thread, once the engine has taken the change: the ring shows it, and
// an unmute is kept (only now, for the reason above).
void after_mute_change(app_data& data, bool muted);

}  // namespace kuv
