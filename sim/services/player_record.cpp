/*
 * Splits a posted player record into its text fields and turns it into the tail of a journal line
 * and, through the keeper, a numbered copy of its speech file. Both paths begin with
 * parse_player_command, and neither passes on a failure: a record that does not parse gives
 * question marks in the journal fields and no copy. The journal path then has the speech file
 * decoded in full, so its length comes from real audio and not from the file name.
 */
#include "sim/services/player_record.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "sim/common/journal_text.h"
#include "sim/services/mp3_probe.h"

namespace sim {
namespace {

// Splits at the first space; nothing when there is none.
std::optional<std::pair<std::string_view, std::string_view>> split_at_first_space(std::string_view text)
{
    const auto space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    return std::make_pair(text.substr(0, space), text.substr(space + 1));
}

}  // namespace

std::optional<PlayerCommand> parse_player_command(std::string_view record)
{
    if (record.empty() || record.back() != ' ') {
        return std::nullopt;
    }
    // With the closing space gone, the last space left is the one before the volume, which rfind
    // below relies on.
    record.remove_suffix(1);

    const auto op_and_rest = split_at_first_space(record);
    if (!op_and_rest) {
        return std::nullopt;
    }
    // Neighbouring spaces make empty fields: "7   109 " gives op "7", an empty tts, an empty
    // content and volume "109".
    const auto tts_and_rest = split_at_first_space(op_and_rest->second);
    if (!tts_and_rest) {
        return std::nullopt;
    }
    const std::string_view content_and_volume = tts_and_rest->second;
    const auto last_space = content_and_volume.rfind(' ');
    if (last_space == std::string_view::npos) {
        return std::nullopt;
    }

    PlayerCommand command{std::string(op_and_rest->first), std::string(tts_and_rest->first),
                          std::string(content_and_volume.substr(0, last_space)),
                          std::string(content_and_volume.substr(last_space + 1))};
    if (!is_decimal_int(command.op) || !is_decimal_int(command.volume)) {
        return std::nullopt;
    }
    return command;
}

std::string describe_speech_file(const std::string& path)
{
    if (path.empty()) {
        return "tts_none";
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return "tts_missing";
    }
    const auto decoded = decode_mp3_file(path);
    if (!decoded) {
        return "tts_not_mp3";
    }
    return "tts_mp3_ms=" + std::to_string(decoded->duration_ms());
}

std::string player_journal_fields(std::string_view record)
{
    const auto command = parse_player_command(record);
    if (!command) {
        return "op=?\ttts=?\tcontent=?\tvolume=?\ttts_none";
    }
    return "op=" + escape_journal_text(command->op) + "\ttts=" + escape_journal_text(command->tts) +
           "\tcontent=" + escape_journal_text(command->content) + "\tvolume=" + escape_journal_text(command->volume) +
           '\t' + describe_speech_file(command->tts);
}

void SpeechKeeper::keep(std::string_view record)
{
    ++records_;
    const auto command = parse_player_command(record);
    if (!command || command->tts.empty()) {
        return;
    }
    namespace fs = std::filesystem;
    const fs::path speech(command->tts);
    std::error_code error;
    if (!fs::is_regular_file(speech, error)) {
        return;
    }
    char number[24];
    // The width is a minimum, so record 10000 simply gets five digits.
    std::snprintf(number, sizeof number, "%04lu-", records_);
    // A failure here is not checked on its own: the copy below then fails too and reports it.
    fs::create_directories(dir_, error);
    const fs::path copy = fs::path(dir_) / (number + speech.filename().string());
    if (!fs::copy_file(speech, copy, fs::copy_options::overwrite_existing, error)) {
        std::fprintf(stderr, "MediaPlayer_Service: cannot copy %s to %s: %s\n", speech.c_str(), copy.c_str(),
                     error.message().c_str());
    }
}

}  // namespace sim
