// What the speaker does with one semantic result, decided without touching
// the speech service, the channels or any file, so that every row of the
// decision tables can be checked (and fuzzed) on its own.
#pragma once

#include <string>

#include "parlomat/semantics/domain_and_song_url.h"

namespace kuv {

struct SemanticDecision {
    // A KuvPlayerOpration value.
    int play_action = 0;
    // Empty: the speaker plays one of its default prompts.
    std::string tts_text;
    std::string music_uri;
    // +1 one step up, -1 one step down, 0 the volume stays.
    int volume_step = 0;
};

// Throws json::exception when a field the result needs is missing or of the
// wrong type; the caller answers such a result with a default prompt.
SemanticDecision decide_semantics(const json& j_semantics);

}  // namespace kuv
