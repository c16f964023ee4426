#include "semantics.h"

#include <mutex>

#include "app_data.h"
#include "device_channels.h"
#include "event_log.h"
#include "kuv_logger.h"
#include "playback.h"
#include "semantic_decision.h"

namespace kuv {
namespace {

auto logger() { return log::get("parlomat"); }

void interpret(const json& j_semantics)
{
    const SemanticDecision decision = decide_semantics(j_semantics);
    if (decision.volume_step != 0) {
        adjustVolume(decision.volume_step < 0);
    }
    play_audio(decision.play_action, decision.tts_text, decision.music_uri);
}

}  // namespace

void semantics_parser(const char* semantics)
{
    logger()->debug("{} semantics={}", __func__, semantics != nullptr ? semantics : "(null)");
    if (semantics == nullptr) {
        return;
    }
    app_data& data = *global_data;
    const std::lock_guard<std::mutex> lock(data.data_mtx_);
    log_info(data.current_dialog_id_, "before parsing", "");
    try {
        interpret(json::parse(semantics));
    } catch (const json::exception& e) {
        // Whatever the cloud sent, the user gets an answer and the ring
        // leaves its thinking pattern.
        logger()->debug("{} unusable semantic result: {}", __func__, e.what());
        play_default_tts(KuvPlayerOpration::Op_play);
        return;
    }
    log_info(data.current_dialog_id_, "finish parsing", "");
}

}  // namespace kuv
