// Makes a state file durable on a thread of its own: its writer replaces the
// file at once and goes on, and the flash, which under load takes seconds to
// sync, holds up only this thread.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "parlomat/base/mutex.h"
#include "parlomat/base/thread_annotations.h"

namespace kuv {

class StateFlush {
public:
    StateFlush() = default;
    StateFlush(const StateFlush&) = delete;
    StateFlush& operator=(const StateFlush&) = delete;
    ~StateFlush() { stop(); }

    // The thread starts; `caller` names it in the log lines, `path` is the
    // file it syncs.
    void start(const char* caller, const std::string& path);
    // The file was just replaced: it is synced soon. Never waits for the
    // storage; several requests during one sync are served by one more.
    // Does nothing before start.
    void request() EXCLUDES(mtx_);
    // A sync still due is made, and the thread ends.
    void stop() EXCLUDES(mtx_);

private:
    // The mute's change lock, which is taken before mtx_, names it in its
    // lock order.
    friend struct MuteRing;

    void sync_while_running() EXCLUDES(mtx_);

    const char* caller_ = "";  // set before the thread starts
    std::string path_;         // set before the thread starts
    // A leaf lock, never held across a sync.
    Mutex mtx_;
    ConditionVariable requested_;
    std::uint64_t wanted_ GUARDED_BY(mtx_) = 0;  // requests made
    bool stopping_ GUARDED_BY(mtx_) = false;
    std::thread thread_;
};

}  // namespace kuv
