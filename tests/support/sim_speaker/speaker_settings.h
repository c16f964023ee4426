// Settings of the simulated speaker's daemon, as the tests of its
// behaviours beyond the platform's give them.
#pragma once

#include <initializer_list>
#include <string>

#include "tests/support/sim_speaker/sim_speaker.h"

namespace kuv::e2e {

// A settings file that turns on the keys named, and only them.
inline std::string settings_text(std::initializer_list<const char*> keys)
{
    std::string text = "[Speaker]\n";
    for (const char* key : keys) {
        text += std::string(key) + "=yes\n";
    }
    return text;
}

inline SpeakerOptions with_settings(std::initializer_list<const char*> keys)
{
    SpeakerOptions options;
    options.settings = settings_text(keys);
    return options;
}

// A slow flash (tests/support/slow_fsync): every fsync of the daemon waits
// while the file `hold` exists in the run's output directory, the daemon's
// working directory. A sanitizer's runtime lets the preload in after it.
inline void with_held_flash(SpeakerOptions& options, const std::string& hold = "fsync.hold")
{
    options.daemon_environment.insert(options.daemon_environment.end(), {{"LD_PRELOAD", PARLOMAT_SLOW_FSYNC},
                                                                         {"PARLOMAT_FSYNC_HOLD", hold},
                                                                         {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
}

}  // namespace kuv::e2e
