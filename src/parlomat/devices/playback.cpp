#include "parlomat/devices/playback.h"

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "KuvTimer.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/event_log.h"
#include "parlomat/base/log_text.h"
#include "parlomat/devices/device_channels.h"
#include "parlomat/files/private_file.h"
#include "parlomat/speech/voice_server.h"
#include "parlomat/state/app_data.h"
#include "parlomat/supervision/supervision.h"

namespace kuv {
namespace {

// The event log's note on an answer that gave way to a wake-up.
std::string abandoned_note(SpeechOrigin origin)
{
    const std::string origin_note = speech_origin_note(origin);
    return (origin_note.empty() ? "" : origin_note + ", ") + "abandoned for a new wake-up";
}

std::string random_default_prompt(const app_data& data)
{
    const int index = randomGenerator(0, static_cast<int>(data.default_tts.size()) - 1);
    return data.resource_path_ + data.default_tts[static_cast<size_t>(index)];
}

// With speech_down_cue, the resource that tells the user the speech service
// failed them; a default prompt instead when it is missing, which is said.
std::string speech_unavailable_prompt(const app_data& data)
{
    std::string path = resource_prompt(data, k_speech_unavailable_prompt);
    if (path.empty()) {
        logger()->debug("{} the speech synthesis failed but {}{} is missing: a default prompt instead", "play_audio",
                        bounded_for_log(data.resource_path_), k_speech_unavailable_prompt);
    }
    return path;
}

// The speaking state for the service manager: with speech_down_cue, what the
// answer found of the speech service.
const char* speaking_status(const app_data& data, const SpeechServiceNote& service)
{
    if (!data.settings_.speech_down_cue) {
        return "speaking";
    }
    if (service.down) {
        return "speaking (speech service down)";
    }
    return service.came_back ? "speaking (speech service back)" : "speaking";
}

// Speaks tts_text, or plays `prompt` when there is no speech (a random
// default prompt when that is empty too).
void play(app_data& data, int play_action, const std::string& tts_text, const std::string& music_uri,
          const std::string& prompt) REQUIRES(data.data_mtx_, session_role)
{
    logger()->debug("{} Enter. tts_text: {}", "play_audio", bounded_for_log(tts_text));
    data.tts_timer_->cancelTimer();

    std::string audio_tts;
    SpeechOrigin origin = SpeechOrigin::uncached;
    SpeechServiceNote service;
    const std::string& dialog_id = data.dialog_.dialog_id();
    log_info(dialog_id, "before generate tts audio", "");
    SynthesisAbandon* abandon = data.settings_.barge_in ? &data.synthesis_abandon_ : nullptr;
    if (!tts_text.empty()) {
        audio_tts = data.voice_ser_->generate_tts_data_blocking(tts_text, k_timeout_for_curl, false, &origin, &service,
                                                                abandon);
    }
    // The count of waiting wake-ups only grows while the lock is held, so an
    // answer that finds one gives way whether its transfer was cut or had
    // ended; one spoken from the cache, or without speech, was never being
    // prepared.
    const bool abandoned =
        abandon != nullptr && !tts_text.empty() && origin != SpeechOrigin::cache_hit && abandon->wanted();
    log_info(dialog_id, "after generate tts audio", abandoned ? abandoned_note(origin) : speech_origin_note(origin));
    logger()->debug("{} after tts. audio_tts size={}", "play_audio", audio_tts.size());
    if (abandoned) {
        logger()->debug("{} abandoned for a new wake-up: nothing posted", "play_audio");
        return;
    }

    // The player takes the speech path from the record, wherever it lies.
    std::string tts_param;
    if (!audio_tts.empty()) {
        tts_param = data.files_.publish_file(data.tts_file_path_, audio_tts);
    } else if (service.failed && data.settings_.speech_down_cue) {
        tts_param = speech_unavailable_prompt(data);
    }
    if (tts_param.empty()) {
        tts_param = prompt.empty() ? random_default_prompt(data) : prompt;
    }

    notify_dialog_ring(data, OperateServiceLED::Op_LED_Mode, OperateServiceLED::LEDMode::LED_Speaking);
    record_status(speaking_status(data, service));
    logger()->debug("{} before notify service, tts_param={} music_param={}", "play_audio", bounded_for_log(tts_param),
                    bounded_for_log(music_uri));
    log_info(dialog_id, "before notify player", "from play audio");
    notify_service_mediaplayer(data, play_action, tts_param, music_uri);
    logger()->debug("{} Exit", "play_audio");
}

}  // namespace

std::string resource_prompt(const app_data& data, const char* name)
{
    std::string path = data.resource_path_ + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        return path;
    }
    return "";
}

void play_audio(app_data& data, int play_action, const std::string& tts_text, const std::string& music_uri)
{
    play(data, play_action, tts_text, music_uri, "");
}

void play_default_tts(app_data& data, int play_action)
{
    play_audio(data, play_action, "", "");
}

void play_prompt(app_data& data, int play_action, const std::string& prompt)
{
    play(data, play_action, "", "", prompt);
}

void adjustVolume(app_data& data, bool isDown)
{
    auto& volume = data.current_volume_;
    int current = volume.load();
    // The key thread and the interpreter may step at the same time: retry
    // until no other step came in between, so none is lost.
    while (true) {
        const int step = isDown ? current - (current / 6 - 1) : current + (200 - current) / 6 + 1;
        const int next = std::min(step, data.settings_.max_volume);
        if (volume.compare_exchange_weak(current, next)) {
            return;
        }
    }
}

int randomGenerator(const int& min, const int& max)
{
    std::random_device device;
    std::mt19937 engine(device());
    std::uniform_int_distribution<int> distribution(min, max);
    return distribution(engine);
}

}  // namespace kuv
