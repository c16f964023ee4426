// The hardware key thread: volume up/down and microphone mute.
#pragma once

#include <atomic>
#include <mutex>

#include "posix/unique_fd.h"

namespace kuv {

struct app_data;

// How the key thread is told to end: a flag, and an eventfd that wakes it
// while it waits for its device. Without the event (eventfd failed) the
// thread looks at the flag at its retry pace, so a stop never hangs. The
// event is made when first needed: by the thread's first wait, or by a stop
// that comes before it. Thread-safe.
class KeyThreadStop {
public:
    void request();
    bool requested() const { return requested_.load(); }
    // The event's descriptor, or -1 when it could not be made.
    int event();

private:
    std::atomic<bool> requested_{false};
    std::once_flag made_;
    UniqueFd event_;
};

// Thread body; args is the app_data record. Returns at once for null, and
// otherwise when stop_key_work_thread() is called for that record.
void key_work_thread(void* args);

// Makes key_work_thread of `data` return, even while it waits for a key.
// Callable from any thread, before or after the thread has started.
void stop_key_work_thread(app_data& data);

}  // namespace kuv
