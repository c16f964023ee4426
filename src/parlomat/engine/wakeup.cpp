#include "parlomat/engine/wakeup.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/error.hpp>

#include "KuvTimer.h"
#include "kuv_sdk.h"
#include "parlomat/base/crash_handler.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/event_log.h"
#include "parlomat/base/log_text.h"
#include "parlomat/base/progress_check.h"
#include "parlomat/devices/device_channels.h"
#include "parlomat/devices/playback.h"
#include "parlomat/engine/offline_cue.h"
#include "parlomat/speech/synthesis_abandon.h"
#include "parlomat/state/app_data.h"
#include "parlomat/supervision/supervision.h"

namespace kuv {
int led_angle(float angle)
{
    if (std::isnan(angle)) {
        return 0;
    }
    // Compared as double: the int limits are exact there, not in float.
    const double value = angle;
    if (value <= std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    if (value >= std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(value);
}

int wakeup_cb(void* /*usr_data_wk*/, const char* dialog_id, const char* key_word, float /*score*/,
              int /*wakeup_result*/, float angle, int /*usr_set*/)
{
    ensure_thread_alternate_stack();
    logger()->debug("{} dialog_Id={} key word={} angle={}", __func__, bounded_for_log(dialog_id),
                    bounded_for_log(key_word), angle);
    const std::string dialog(dialog_id);
    if (dialog.empty()) {
        return 0;
    }
    log_info(dialog, "wakeup", "Enter wakup_cb");
    app_data& data = *global_data;
    // With barge_in an answer being synthesised under the session lock gives
    // way to this wake-up, which then waits only for it to let go.
    SynthesisAbandon::Waiting waiting(data.settings_.barge_in ? &data.synthesis_abandon_ : nullptr);
    // The session lock is taken before the first cancel so that this cancel
    // never overlaps playback's cancel of the same timer.
    const SessionLock lock(data.data_mtx_);
    waiting.end();
    const std::optional<std::uint64_t> session = data.dialog_.open(dialog);
    if (!session) {
        logger()->debug("{} ignored: shutting down", __func__);
        return 0;
    }
    data.tts_timer_->cancelTimer();

    std::string tts_param = offline_prompt_if_down(data, __func__);
    if (tts_param.empty()) {
        const int index = randomGenerator(0, static_cast<int>(data.wakeup_words.size()) - 1);
        tts_param = data.resource_path_ + data.wakeup_words[static_cast<size_t>(index)];
    }
    logger()->debug("{} before notify service, tts_param={}", __func__, tts_param);
    log_info(dialog, "wakeup", "before notify led");
    const int ring_angle = led_angle(angle);
    notify_dialog_ring(data, OperateServiceLED::Op_LED_Listen, ring_angle);
    record_listening(dialog, ring_angle);
    log_info(dialog, "wakeup", "afer notify led and before notify player");
    notify_service_mediaplayer(data, KuvPlayerOpration::Op_wakeup, tts_param, "");
    log_info(dialog, "wakeup", "afer notify player");
    data.tts_timer_->startTimer(k_time_out_for_session, [&data, session](const boost::system::error_code& error) {
        end_session_on_timeout(data, error, *session);
    });
    return 0;
}

void end_session_on_timeout(app_data& data, const boost::system::error_code& error,
                            std::optional<std::uint64_t> armed_for)
{
    const BusyStretch handling(data.timer_work_);
    logger()->debug("{} enter", "wakeup_timeout_cb");
    if (error == boost::asio::error::operation_aborted) {
        logger()->debug("timer cancelled!");
        return;
    }
    {
        const SessionLock lock(data.data_mtx_, data.timer_waits_for_session_);
        // A wait that had already expired when a newer wake-up or the
        // session's answer took over still runs with success: the number it
        // was armed with tells it that its session is gone.
        if (!data.dialog_.close_on_timeout(armed_for)) {
            logger()->debug("{} time-out of an earlier session ignored", "wakeup_timeout_cb");
            return;
        }
        logger()->debug("{} TIMEOUT", "wakeup_timeout_cb");
        play_prompt(data, KuvPlayerOpration::Op_play, offline_prompt_if_down(data, "wakeup_timeout_cb"));
    }
    end_engine_listening(data);
    logger()->debug("{} exit", "wakeup_timeout_cb");
}

void wakeup_timeout_cb(const boost::system::error_code& error)
{
    end_session_on_timeout(*global_data, error, std::nullopt);
}

void set_unwk_state()
{
    set_unwakeup_status();
}

void end_engine_listening(app_data& data)
{
    data.call_engine(set_unwk_state);
}

}  // namespace kuv
