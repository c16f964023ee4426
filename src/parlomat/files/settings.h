// The speaker's settings: behaviours beyond the platform's, each off unless a
// settings file turns it on. Written as systemd writes its own configuration:
// a [Speaker] section of key=value lines, the main file first, then its
// drop-ins in name order, a later assignment overriding an earlier one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kuvlogger/log_level.h"

namespace kuv {

constexpr const char* k_settings_file = "/etc/parlomat/parlomat.conf";
constexpr const char* k_settings_drop_in_dir = "/etc/parlomat/parlomat.conf.d";

// The volume scale of the player's records: every volume the steps reach
// from the start volume lies between the two.
constexpr int k_lowest_volume = 11;
constexpr int k_highest_volume = 206;

// How long a kept reply of the speech service may be replayed, at most.
constexpr std::chrono::seconds k_default_speech_cache_max_age{30 * 24 * 3600};

// A stretch of every day in local time, from start_minute up to end_minute
// (minutes since midnight); it passes midnight when it ends before it
// starts. Never empty: the two differ.
struct DailyWindow {
    int start_minute = 0;
    int end_minute = 0;

    bool contains(int minute_of_day) const;
    bool operator==(const DailyWindow& other) const
    {
        return start_minute == other.start_minute && end_minute == other.end_minute;
    }
};

struct Settings {
    // A wake-up or a session time-out while the engine's cloud connection is
    // down plays the offline prompt (offline_cue.h).
    bool offline_cue = false;
    // The ring shows the microphone's mute and its end (microphone_mute.h).
    bool show_mute = false;
    // A muted microphone stays muted across a restart (microphone_mute.h).
    bool remember_mute = false;
    // The player's volume survives a restart (volume_memory.h).
    bool remember_volume = false;
    // Bytes of synthesised speech kept to answer again without the speech
    // service (speech_cache.h); 0 keeps none.
    std::uint64_t speech_cache_bytes = 0;
    // The longest a kept reply is replayed, whatever the reply allows.
    std::chrono::seconds speech_cache_max_age = k_default_speech_cache_max_age;
    // A wake-up while an answer is being synthesised abandons that answer
    // and is acknowledged at once (synthesis_abandon.h).
    bool barge_in = false;
    // An answer whose speech synthesis fails posts the resource
    // speech_unavailable.mp3, and the speech service is left alone for a
    // while after failures in a row (speech_service_health.h).
    bool speech_down_cue = false;
    // The volume never steps above it; the highest volume keeps the steps as
    // they are.
    int max_volume = k_highest_volume;
    // Inside this window every player record carries at most quiet_volume
    // (quiet_hours.h); none without it.
    std::optional<DailyWindow> quiet_hours;
    int quiet_volume = 48;
    // The lowest level that both debug loggers, the daemon's ("parlomat")
    // and the speech client's ("kuv_external_bidu"), write: trace, debug,
    // info, warn, error or off.
    log::Level log_level = log::Level::trace;

    bool operator==(const Settings& other) const;
    bool operator!=(const Settings& other) const { return !(*this == other); }
};

// "offline_cue=yes show_mute=no remember_mute=no remember_volume=no
// speech_cache_bytes=0 speech_cache_max_age=30d
// barge_in=no speech_down_cue=no max_volume=206 quiet_hours=
// quiet_volume=48 log_level=trace".
std::string describe(const Settings& settings);

// Reads `file`, then every *.conf file of `drop_in_dir` in byte order of
// their names. A missing file or folder means no assignments. An unreadable
// file, a line that is no setting, an unknown section or key and a value that
// is not of its key's kind each give one debug line naming the file, the line and the
// fault; the setting keeps what it had. An empty value restores the default.
// When any setting is on, one line lists them all.
Settings load_settings(const std::string& file = k_settings_file,
                       const std::string& drop_in_dir = k_settings_drop_in_dir);

}  // namespace kuv
