#include "parlomat/semantics/semantics.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "mailbox/records.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/event_log.h"
#include "parlomat/base/log_text.h"
#include "parlomat/devices/playback.h"
#include "parlomat/semantics/semantic_decision.h"
#include "parlomat/state/app_data.h"

namespace kuv {
namespace {

bool starts_a_level(json::parse_event_t event)
{
    return event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
}

void interpret(app_data& data, const json& j_semantics) REQUIRES(data.data_mtx_, session_role)
{
    const SemanticDecision decision = decide_semantics(j_semantics);
    if (decision.volume_step != 0) {
        adjustVolume(data, decision.volume_step < 0);
    }
    play_audio(data, decision.play_action, decision.tts_text, decision.music_uri);
}

// Whatever the cloud sent, the user gets an answer and the ring leaves its
// thinking pattern.
void answer_unusable(app_data& data, const std::string& reason) REQUIRES(data.data_mtx_, session_role)
{
    logger()->debug("{} unusable semantic result: {}", "semantics_parser", bounded_for_log(reason));
    play_default_tts(data, KuvPlayerOpration::Op_play);
}

}  // namespace

ParsedResult parse_semantic_result(std::string_view text)
{
    if (text.size() > k_max_result_bytes) {
        return {std::nullopt, "larger than " + std::to_string(k_max_result_bytes) + " bytes"};
    }
    // The parser reads without recursing; a level past the bound is dropped
    // as it starts, with everything inside it, and marks the result.
    bool too_deep = false;
    const json::parser_callback_t drop_deep_levels = [&too_deep](int depth, json::parse_event_t event, json&) {
        if (starts_a_level(event) && depth >= k_max_result_depth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    try {
        json value = json::parse(text, drop_deep_levels);
        if (too_deep) {
            return {std::nullopt, "nested too deep"};
        }
        return {std::move(value), ""};
    } catch (const json::exception& e) {
        // An unclosed result is refused for its depth before its end.
        return {std::nullopt, too_deep ? "nested too deep" : e.what()};
    }
}

void semantics_parser(app_data& data, const char* semantics, std::optional<std::uint64_t> accepted_in)
{
    logger()->debug("{} semantics={}", __func__, bounded_for_log(semantics));
    if (semantics == nullptr) {
        return;
    }
    const SessionLock lock(data.data_mtx_);
    if (!data.dialog_.may_post(accepted_in)) {
        logger()->debug("tts playing canceled due to old ivw");
        return;
    }
    log_info(data.dialog_.dialog_id(), "before parsing", "");
    // Read no further than one byte past the bound.
    const ParsedResult parsed =
        parse_semantic_result(std::string_view(semantics, ::strnlen(semantics, k_max_result_bytes + 1)));
    if (!parsed.value) {
        answer_unusable(data, parsed.unusable);
        return;
    }
    try {
        interpret(data, *parsed.value);
    } catch (const json::exception& e) {
        answer_unusable(data, e.what());
        return;
    }
    log_info(data.dialog_.dialog_id(), "finish parsing", "");
}

}  // namespace kuv
