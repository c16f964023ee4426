#include "parlomat/watchdog.h"

#include "KuvTimer.h"
#include "parlomat/app_data.h"
#include "parlomat/daemon_logger.h"

namespace kuv {
namespace {

// Posts, the speech file and the log lines around a synthesis; generous so
// that a loaded board is never taken for a hung one.
constexpr std::chrono::seconds k_hold_margin{5};

double seconds_of(ProgressClock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

WatchdogBounds daemon_watchdog_bounds()
{
    const auto session_hold = std::chrono::seconds(k_timeout_for_curl) + k_hold_margin;
    return {session_hold, session_hold, 2 * session_hold};
}

Watchdog::Watchdog(const BusyMark& session_holds, const BusyMark& key_work, KuvTimer& timer, WatchdogBounds bounds)
    : timer_(timer)
{
    check_.watch("session lock held", session_holds, bounds.session_hold);
    check_.watch("timer thread not running its handlers", *timer_probe_, bounds.timer_probe);
    check_.watch("key thread away from its device wait", key_work, bounds.key_action);
}

bool Watchdog::ping_due(ProgressClock::time_point now)
{
    if (stalled_) {
        return false;
    }
    probe_timer_thread();
    const auto stall = check_.stall_at(now);
    if (!stall) {
        return true;
    }
    stalled_ = true;
    logger()->debug("{} {} for {:.1f} s, longer than its {:.1f} s: watchdog pings stop", __func__, stall->what,
                    seconds_of(stall->lasted), seconds_of(stall->bound));
    return false;
}

// One probe at a time: a stalled thread's queue does not grow.
void Watchdog::probe_timer_thread()
{
    // An unanswered probe keeps its first start time, so its age grows from check to check until
    // it passes the bound.
    if (BusyMark::busy(timer_probe_->stretch())) {
        return;
    }
    // Begun before it is posted: otherwise the timer thread could end the probe first, and the
    // late begin would leave it busy with no handler to end it.
    timer_probe_->begin();
    timer_.post([probe = timer_probe_] { probe->end(); });
}

}  // namespace kuv
