// The watchdog's judgement of the daemon's threads: a ping to the service
// manager is due only while the timer thread runs its handlers, the key
// thread is waiting for the device or acting on a key, and no hold of the
// session lock outlasts the longest legitimate one.
//
// Main thread only: the run loop feeds it (startup.cpp says why there).
#pragma once

#include <chrono>
#include <memory>

#include "parlomat/base/progress_check.h"

namespace kuv {

class KuvTimer;

struct WatchdogBounds {
    ProgressClock::duration session_hold;
    // How long a thread that should always come back soon may be away: the
    // key thread in one action, the timer thread before it runs a probe.
    ProgressClock::duration thread_away;
};

// The daemon's bounds for pings every `ping_period`: a hold of the session
// lock may last a whole speech synthesis (its HTTP time-out) and a margin
// for the posts and the file around it; the other threads never wait for
// such a hold (the timer thread is excused while it does), so their bound
// is half a ping period, within limits that keep a loaded board from being
// taken for a hung one and a stall from going unnoticed for long.
WatchdogBounds daemon_watchdog_bounds(std::chrono::microseconds ping_period);

// How often the run loop checks: often enough that a stall is noticed soon
// after its bound, whatever the ping period.
std::chrono::microseconds watchdog_check_period(std::chrono::microseconds ping_period);

class Watchdog {
public:
    // The marks and the timer must outlive the watchdog. While
    // `timer_waits_for_session` is busy the timer thread is excused.
    Watchdog(const BusyMark& session_holds, const BusyMark& key_work, const BusyMark& timer_waits_for_session,
             KuvTimer& timer, WatchdogBounds bounds);

    // Probes the timer thread, then checks every thread as seen at `now`:
    // true while a ping is due. The first stall is logged, naming what
    // stalled and for how long, and the service manager is asked for its
    // watchdog action at once; from then on no ping is ever due again, so
    // that a manager that missed the request still ends the daemon.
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
