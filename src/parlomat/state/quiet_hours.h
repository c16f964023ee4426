// quiet_hours: inside a daily window of local time every player record
// carries at most quiet_volume, while the daemon's own volume keeps stepping
// as the keys and the voice ask, so that the first record after the window
// carries the user's volume again. The window needs a clock that is right:
// while the system clock reads earlier than this build was made (a board
// without a battery-backed clock, before timesyncd has set it), the window is
// off.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>

#include "parlomat/files/settings.h"

namespace kuv {

// When this build was made, in seconds since the epoch: no right clock reads
// earlier.
extern const std::time_t k_build_time;

// The system clock's reading; a test's own clock in its place.
using WallClock = std::function<std::time_t()>;
std::time_t system_wall_clock();

// app_data holds one; called from any thread, under the player channel's
// post lock.
class QuietHours {
public:
    // The volume a player record carries for the daemon's volume `volume`.
    // Without a window, `volume` at once, the clock unread. A clock before
    // `trusted_from` is said in one line, and its end in one more.
    int volume_to_post(const Settings& settings, int volume);

    // Set once, before any thread.
    WallClock clock_ = system_wall_clock;
    std::time_t trusted_from_ = k_build_time;

private:
    std::atomic<bool> clock_unset_{false};
};

}  // namespace kuv
