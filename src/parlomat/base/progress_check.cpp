/*
 * Times stretches of work against a bound from nothing but the marks' counts. stall_at compares
 * each count with the one it saw last and restarts that mark's timer on a change; next_look reads
 * the state stall_at left, so it reflects the last check and not the marks as they are now.
 */
#include "parlomat/base/progress_check.h"

#include <algorithm>
#include <utility>

namespace kuv {

void ProgressCheck::watch(std::string what, const BusyMark& mark, ProgressClock::duration bound,
                          const BusyMark* excused_while)
{
    watched_.push_back({std::move(what), &mark, bound, excused_while, std::nullopt, std::nullopt, {}});
}

std::optional<Stall> ProgressCheck::stall_at(ProgressClock::time_point now)
{
    std::optional<Stall> stall;
    for (Watched& watched : watched_) {
        const std::uint64_t stretch = watched.mark->stretch();
        // `seen` starts empty, so the first check differs from any count and starts the timer at
        // `now`.
        if (watched.seen != stretch) {
            watched.seen = stretch;
            watched.seen_since = now;
        }
        if (watched.excused_while) {
            const std::uint64_t excuse = watched.excused_while->stretch();
            // The comparison catches an excuse that began and ended between two checks, when
            // busy() alone would show nothing.
            if (BusyMark::busy(excuse) || watched.excuse_seen != excuse) {
                watched.seen_since = now;
            }
            watched.excuse_seen = excuse;
        }
        const auto lasted = now - watched.seen_since;
        // The loop runs on after the first stall, since later marks still need their counts and
        // times brought up to date. With a bound of 5 s and a stretch first seen at 10 s, a check
        // at exactly 15 s reports nothing.
        if (!stall && BusyMark::busy(stretch) && lasted > watched.bound) {
            stall = Stall{watched.what, lasted, watched.bound};
        }
    }
    return stall;
}

std::optional<ProgressClock::time_point> ProgressCheck::next_look() const
{
    std::optional<ProgressClock::time_point> next;
    for (const Watched& watched : watched_) {
        if (!watched.seen || !BusyMark::busy(*watched.seen)) {
            continue;
        }
        // stall_at finds a stretch only once it has lasted longer than its
        // bound: the clock's next tick after it.
        const ProgressClock::time_point past_bound = watched.seen_since + watched.bound + ProgressClock::duration(1);
        next = next ? std::min(*next, past_bound) : past_bound;
    }
    return next;
}

}  // namespace kuv
