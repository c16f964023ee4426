// What the speaker does with one semantic result, decided without touching
// the speech service, the channels or any file, so that every row of the
// decision tables can be checked (and fuzzed) on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "parlomat/domain_and_song_url.h"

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

// Far deeper than any real result. A result nested deeper is unusable: it is
// refused before it is parsed, so nothing that walks it (the debug
// serialisation, the decision) recurses without bound on an engine thread's
// stack.
constexpr int k_max_result_depth = 64;

// Far larger than any real result, whose answers are a few kilobytes. A
// larger result is unusable: it is refused before it is parsed, so that a
// peer cannot make the daemon hold and log copies of it by the megabyte.
constexpr std::size_t k_max_result_bytes = std::size_t{1024} * 1024;

// Counts the nesting of arrays and objects outside strings; malformed text is
// left for the parser to refuse.
bool nested_too_deep(std::string_view text);

// Throws json::exception when a field the result needs is missing or of the
// wrong type; the caller answers such a result with a default prompt.
SemanticDecision decide_semantics(const json& j_semantics);

}  // namespace kuv
