// The player command record, "op SP tts SP content SP volume SP", and the
// journal fields the media player stand-in writes for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sim {

struct PlayerCommand {
    std::string op;
    std::string tts;
    std::string content;
    std::string volume;
};

// The content field may hold spaces of its own, so it is everything between
// the second field and the last one. Nothing when the record lacks its
// closing space or a separator, or when op or volume is not a decimal number.
std::optional<PlayerCommand> parse_player_command(std::string_view record);

// "tts_none", "tts_missing", "tts_not_mp3" or "tts_mp3_ms=<duration>".
std::string describe_speech_file(const std::string& path);

// The journal fields after the raw record, tab-separated, without line end.
std::string player_journal_fields(std::string_view record);

// Keeps a copy of each record's speech file, because the daemon rewrites its
// one speech file for every answer. The copies are named
// "<record number>-<file name>" (record number from 0001, counting every
// record, so copy and journal line match up).
class SpeechKeeper {
public:
    explicit SpeechKeeper(std::string dir) : dir_(std::move(dir)) {}

    // Failures are reported on standard error and never stop the service.
    void keep(std::string_view record);

private:
    std::string dir_;
    unsigned long records_ = 0;
};

}  // namespace sim
