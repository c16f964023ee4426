// The DataBaker request the daemon sends: GET /tts with a fixed query,
// "user_id=speech&domain=1&language=zh&speed=5&volume=9&pitch=5&text=<text>",
// the text percent-encoded UTF-8. The service holds requests to exactly that
// form, so that a client that drifts from it shows up as a 400.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct TtsRequest {
    enum class Outcome { speak, not_found, bad_query };
    Outcome outcome = Outcome::bad_query;
    std::string text;     // decoded UTF-8 when the outcome is speak
    std::string problem;  // why the request was refused otherwise
};

TtsRequest parse_tts_target(std::string_view target);

// "%XY" with two hex digits of either case becomes the byte XY; other bytes
// stay as they are. Nothing for a "%" that is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view encoded);

bool is_valid_utf8(std::string_view text);

}  // namespace sim
