// Playback: everything the speaker says or plays goes through play_audio.
// Callers hold app_data::data_mtx_ (playback never takes it itself).
#pragma once

#include <string>

namespace kuv {

void play_audio(int play_action, const std::string& tts_text, const std::string& music_uri);
void play_default_tts(int play_action);
// One volume step on app_data::current_volume_; posts nothing.
void adjustVolume(bool isDown);
// Uniform in [min, max], both included.
int randomGenerator(const int& min, const int& max);

}  // namespace kuv
