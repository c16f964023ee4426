// Playback: the answers, the default prompts and the songs go through
// play_audio, whose callers hold the record's session lock (it never takes
// the lock itself). The wake-up acknowledgement does not: wake-up handling posts it to
// the player directly, to be heard at once without a speech synthesis.
#pragma once

#include <string>

#include "parlomat/base/thread_annotations.h"
#include "parlomat/state/app_data.h"

namespace kuv {

constexpr const char* k_speech_unavailable_prompt = "/speech_unavailable.mp3";

// The path of the resource `name` ("/offline.mp3") when it is a file, empty
// otherwise.
std::string resource_prompt(const app_data& data, const char* name);

void play_audio(app_data& data, int play_action, const std::string& tts_text, const std::string& music_uri)
    REQUIRES(data.data_mtx_, session_role);
void play_default_tts(app_data& data, int play_action) REQUIRES(data.data_mtx_, session_role);
// As play_default_tts, with the prompt file `prompt` in place of a random
// default prompt (a random one when it is empty).
void play_prompt(app_data& data, int play_action, const std::string& prompt) REQUIRES(data.data_mtx_, session_role);
// One volume step on app_data::current_volume_; posts nothing. Needs no lock:
// the key thread steps without the session lock while the interpreter steps
// under it, and the atomic step loses neither.
void adjustVolume(app_data& data, bool isDown);
// Uniform in [min, max], both included.
int randomGenerator(const int& min, const int& max);

}  // namespace kuv
