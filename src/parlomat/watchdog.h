// The watchdog's judgement of the daemon's threads: a ping to the service
// manager is due only while the timer thread runs its handlers, the key
// thread is waiting for the device or acting on a key, and no hold of the
// session lock outlasts the longest legitimate one.
//
// Main thread only: the run loop feeds it (startup.cpp says why there).
#pragma once

#include <chrono>
#include <memory>

#include "parlomat/progress_check.h"

namespace kuv {

class KuvTimer;

struct WatchdogBounds {
    ProgressClock::duration session_hold;
    ProgressClock::duration key_action;
    ProgressClock::duration timer_probe;
};

// The daemon's bounds: a hold of the session lock may last a whole speech
// synthesis (its HTTP time-out) and a margin for the posts and the file
// around it; a key's action no longer; a probe of the timer thread may wait
// behind a time-out handler that itself waits for such a hold.
WatchdogBounds daemon_watchdog_bounds();

class Watchdog {
public:
    // The marks and the timer must outlive the watchdog.
    Watchdog(const BusyMark& session_holds, const BusyMark& key_work, KuvTimer& timer, WatchdogBounds bounds);

    // Probes the timer thread, then checks every thread as seen at `now`:
    // true while a ping is due. The first stall is logged, naming what
    // stalled and for how long; from then on no ping is ever due again, so
    // that the service manager ends the daemon.
    bool ping_due(ProgressClock::time_point now);

private:
    void probe_timer_thread();

    KuvTimer& timer_;
    // Shared with the probe waiting in the timer's queue.
    std::shared_ptr<BusyMark> timer_probe_ = std::make_shared<BusyMark>();
    ProgressCheck check_;
    bool stalled_ = false;
};

}  // namespace kuv
