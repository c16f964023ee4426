#include "parlomat/semantics.h"

#include <cstring>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "parlomat/app_data.h"
#include "parlomat/daemon_logger.h"
#include "parlomat/device_channels.h"
#include "parlomat/event_log.h"
#include "parlomat/log_text.h"
#include "parlomat/playback.h"
#include "parlomat/semantic_decision.h"

namespace kuv {
namespace {

void interpret(const json& j_semantics) REQUIRES(global_data->data_mtx_)
{
    const SemanticDecision decision = decide_semantics(j_semantics);
    if (decision.volume_step != 0) {
        adjustVolume(decision.volume_step < 0);
    }
    play_audio(decision.play_action, decision.tts_text, decision.music_uri);
}

// Whatever the cloud sent, the user gets an answer and the ring leaves its
// thinking pattern.
void answer_unusable(const std::string& reason) REQUIRES(global_data->data_mtx_)
{
    logger()->debug("{} unusable semantic result: {}", "semantics_parser", bounded_for_log(reason));
    play_default_tts(KuvPlayerOpration::Op_play);
}

}  // namespace

void semantics_parser(const char* semantics, std::optional<std::uint64_t> accepted_in)
{
    logger()->debug("{} semantics={}", __func__, bounded_for_log(semantics));
    if (semantics == nullptr) {
        return;
    }
    const SessionLock lock(global_data->data_mtx_);
    if (!global_data->dialog_.may_post(accepted_in)) {
        logger()->debug("tts playing canceled due to old ivw");
        return;
    }
    log_info(global_data->dialog_.dialog_id(), "before parsing", "");
    if (::strnlen(semantics, k_max_result_bytes + 1) > k_max_result_bytes) {
        answer_unusable("larger than " + std::to_string(k_max_result_bytes) + " bytes");
        return;
    }
    if (nested_too_deep(semantics)) {
        answer_unusable("nested too deep");
        return;
    }
    try {
        interpret(json::parse(semantics));
    } catch (const json::exception& e) {
        answer_unusable(e.what());
        return;
    }
    log_info(global_data->dialog_.dialog_id(), "finish parsing", "");
}

}  // namespace kuv
