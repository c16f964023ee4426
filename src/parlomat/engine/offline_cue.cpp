/*
 * Reduces the engine's network status codes to one atomic down flag, which wake-ups and session
 * time-outs read later to choose their prompt.
 */
#include "parlomat/engine/offline_cue.h"

#include "parlomat/base/daemon_logger.h"
#include "parlomat/devices/playback.h"
#include "parlomat/state/app_data.h"
#include "parlomat/supervision/supervision.h"

namespace kuv {

void note_network_status(app_data& data, networkStatusCode code)
{
    bool down = false;
    switch (code) {
        case RECONNECTING:
        case CLOSED:
        case SHUTDOWN:
            down = true;
            break;
        case CONNECTED:
        case RECOVERED:
            break;
        default:
            return;
    }
    if (!data.settings_.offline_cue) {
        data.cloud_down_.store(down);
        return;
    }
    // Held across both the exchange and the report, so that concurrent callbacks cannot report
    // their changes in a different order from the flag's.
    const MutexLocker lock(data.network_status_mtx_);
    // From up, RECONNECTING then CLOSED tells "offline" once: the second exchange returns true
    // again.
    if (data.cloud_down_.exchange(down) != down) {
        tell_status(down ? "offline" : "online");
    }
}

std::string offline_prompt_if_down(const app_data& data, const char* caller)
{
    if (!data.settings_.offline_cue || !data.cloud_down_.load()) {
        return "";
    }
    std::string path = resource_prompt(data, k_offline_prompt);
    if (path.empty()) {
        logger()->debug("{} the cloud is down but {}{} is missing: the usual prompt instead", caller,
                        data.resource_path_, k_offline_prompt);
    }
    // When empty, wake-up and time-out each fall back to a random prompt.
    return path;
}

}  // namespace kuv
