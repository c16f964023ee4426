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

}  // namespace kuv::e2e
