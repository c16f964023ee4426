// The watchdog's judgement of the daemon's threads: a ping to the service
// manager is due only while the timer thread comes back from each handler,
// the key thread is waiting for the device or acting on a key, and no hold
// of the session lock outlasts the longest legitimate one.
//
// Main thread only: the run loop feeds it (startup.cpp says why there).
#pragma once

#include <chrono>
#include <optional>

#include "parlomat/base/progress_check.h"

namespace kuv {

struct WatchdogBounds {
    ProgressClock::duration session_hold;
    // How long a thread that should always come back soon may be away: the
    // key thread in one action, the timer thread in one handler.
    ProgressClock::duration thread_away;
};

// The daemon's bounds for pings every `ping_period`: a hold of the session
// lock may last a whole speech synthesis (its HTTP time-out) and a margin
// for the posts and the file around it; the other threads never wait for
// such a hold (the timer thread is excused while it does), so their bound
// is half a ping period, within limits that keep a loaded board from being
// taken for a hung one and a stall from going unnoticed for long. A stretch
// is timed from the first look that sees it, at the latest the next ping:
// a thread that stalls just after a ping is found a ping period and its
// bound later.
WatchdogBounds daemon_watchdog_bounds(std::chrono::microseconds ping_period);

class Watchdog {
public:
    // The marks must outlive the watchdog. While `timer_waits_for_session`
    // is busy the timer thread is excused.
    Watchdog(const BusyMark& session_holds, const BusyMark& key_work, const BusyMark& timer_work,
             const BusyMark& timer_waits_for_session, WatchdogBounds bounds);

    // Checks every thread as seen at `now`: true while a ping is due. The
    // first stall is logged, naming what stalled and for how long, and the
    // service manager is asked for its watchdog action at once; from then on
    // no ping is ever due again, so that a manager that missed the request
    // still ends the daemon.
    bool ping_due(ProgressClock::time_point now);

    // When ping_due must be asked again, besides the next ping, so that a
    // stretch seen busy is found as soon as it passes its bound; nothing
    // while no thread is busy, and once stalled.
    std::optional<ProgressClock::time_point> next_look() const;

private:
    ProgressCheck check_;
    bool stalled_ = false;
};

}  // namespace kuv
