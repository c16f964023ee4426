#include "parlomat/state/quiet_hours.h"

#include <algorithm>

#include "parlomat/base/daemon_logger.h"

namespace kuv {

const std::time_t k_build_time = PARLOMAT_BUILD_TIME;

std::time_t system_wall_clock()
{
    return std::time(nullptr);
}

namespace {

std::string utc_text(std::time_t time)
{
    std::tm parts{};
    char text[32] = "?";
    if (::gmtime_r(&time, &parts) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    }
    return text;
}

}  // namespace

int QuietHours::volume_to_post(const Settings& settings, int volume)
{
    if (!settings.quiet_hours) {
        return volume;
    }
    const std::time_t now = clock_();
    const bool unset = now < trusted_from_;
    if (clock_unset_.exchange(unset) != unset) {
        if (unset) {
            logger()->debug("{} the clock reads {}, before this build's {}: quiet hours are off until it is set",
                            "quiet_hours", utc_text(now), utc_text(trusted_from_));
        } else {
            logger()->debug("{} the clock is set: quiet hours apply", "quiet_hours");
        }
    }
    std::tm local{};
    if (unset || ::localtime_r(&now, &local) == nullptr) {
        return volume;
    }
    const int minute_of_day = local.tm_hour * 60 + local.tm_min;
    return settings.quiet_hours->contains(minute_of_day) ? std::min(volume, settings.quiet_volume) : volume;
}

}  // namespace kuv
