// The hardware key thread: volume up/down and microphone mute.
#pragma once

#include "parlomat/state/app_data.h"

namespace kuv {

// Thread body; args is the app_data record. Returns at once for null, and
// otherwise when stop_key_work_thread() is called for that record.
void key_work_thread(void* args);

// Makes key_work_thread of `data` return, even while it waits for a key.
// Callable from any thread, before or after the thread has started.
void stop_key_work_thread(app_data& data);

}  // namespace kuv
