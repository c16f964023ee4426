#include "parlomat/supervision/watchdog.h"

#include <algorithm>

#include "parlomat/base/daemon_logger.h"
#include "parlomat/state/app_data.h"
#include "parlomat/supervision/supervision.h"

namespace kuv {
namespace {

using std::chrono::seconds;

// Posts, the speech file and the log lines around a synthesis; generous so
// that a loaded board is never taken for a hung one.
constexpr seconds k_hold_margin{5};
constexpr seconds k_shortest_thread_away{2};
constexpr seconds k_longest_thread_away{5};

double seconds_of(ProgressClock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

WatchdogBounds daemon_watchdog_bounds(std::chrono::microseconds ping_period)
{
    const ProgressClock::duration away = ping_period / 2;
    return {seconds(k_timeout_for_curl) + k_hold_margin,
            std::clamp<ProgressClock::duration>(away, k_shortest_thread_away, k_longest_thread_away)};
}

Watchdog::Watchdog(const BusyMark& session_holds, const BusyMark& key_work, const BusyMark& timer_work,
                   const BusyMark& timer_waits_for_session, WatchdogBounds bounds)
{
    check_.watch("session lock held", session_holds, bounds.session_hold);
    check_.watch("timer thread not running its handlers", timer_work, bounds.thread_away, &timer_waits_for_session);
    check_.watch("key thread away from its device wait", key_work, bounds.thread_away);
}

bool Watchdog::ping_due(ProgressClock::time_point now)
{
    if (stalled_) {
        return false;
    }
    const auto stall = check_.stall_at(now);
    if (!stall) {
        return true;
    }
    stalled_ = true;
    logger()->debug("{} {} for {:.1f} s, longer than its {:.1f} s: watchdog pings stop", __func__, stall->what,
                    seconds_of(stall->lasted), seconds_of(stall->bound));
    tell_watchdog_stall(stall->what);
    return false;
}

std::optional<ProgressClock::time_point> Watchdog::next_look() const
{
    if (stalled_) {
        return std::nullopt;
    }
    return check_.next_look();
}

}  // namespace kuv
