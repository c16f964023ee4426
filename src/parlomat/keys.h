// The hardware key thread: volume up/down and microphone mute.
#pragma once

namespace kuv {

// Thread body; args is the app_data record. Returns at once for null, and
// otherwise when stop_key_work_thread() is called.
void key_work_thread(void* args);

// Makes key_work_thread return, even while it waits for a key. Callable from
// any thread, before or after the thread has started.
void stop_key_work_thread();

}  // namespace kuv
