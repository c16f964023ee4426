/*
 * Decides when a failing speech service is left alone. Outcomes passed to note_request start,
 * lengthen or end a pause, and may_ask reads the result. A non-zero pause length is itself the
 * down state, so the service still counts as down once the pause has run out, until a request
 * succeeds.
 */
#include "parlomat/speech/speech_service_health.h"

#include <algorithm>
#include <utility>

#include "parlomat/base/daemon_logger.h"

namespace kuv {

SpeechServiceHealth::SpeechServiceHealth(Clock clock) : clock_(std::move(clock)) {}

bool SpeechServiceHealth::may_ask() const
{
    // After the pause this stays true until an outcome is noted, so a single probe depends on the
    // caller asking and noting under one lock.
    return !down() || clock_() >= pause_end_;
}

void SpeechServiceHealth::note_request(bool answered, SpeechServiceNote& note, const char* caller)
{
    note.failed = !answered;
    if (answered) {
        failures_in_a_row_ = 0;
        if (down()) {
            pause_ = std::chrono::seconds(0);
            note.came_back = true;
            logger()->debug("{} the speech service answers again", caller);
        }
        // The caller may have set this to true before the request.
        note.down = false;
        return;
    }
    ++failures_in_a_row_;
    if (down()) {
        // The answer after a pause was its probe.
        pause_ = std::min(pause_ * 2, k_longest_pause);
        // Counted from the failure just noted. Repeated failures give pauses of 30, 60, 120, 240
        // and then 300 s, since 480 is capped.
        pause_end_ = clock_() + pause_;
        logger()->debug("{} the speech service is still down: answers leave it alone for {} s", caller, pause_.count());
    } else if (failures_in_a_row_ >= k_failures_before_pause) {
        pause_ = k_first_pause;
        pause_end_ = clock_() + pause_;
        logger()->debug(
            "{} the speech service is down after {} failed syntheses in a row: answers leave it alone "
            "for {} s",
            caller, failures_in_a_row_, pause_.count());
    }
    note.down = down();
}

}  // namespace kuv
