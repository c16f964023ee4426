// Makes a state file durable on a thread of its own: its writer replaces the
// file at once and goes on, and the flash, which under load takes seconds to
// sync, holds up only this thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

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
    void request();
    // A sync still due is made, and the thread ends.
    void stop();

private:
    void sync_while_running();

    const char* caller_ = "";  // set before the thread starts
    std::string path_;         // set before the thread starts
    std::mutex mtx_;           // a leaf lock
    std::condition_variable requested_;
    std::uint64_t wanted_ = 0;  // guarded by mtx_: requests made
    bool stopping_ = false;     // guarded by mtx_
    std::thread thread_;
};

}  // namespace kuv
