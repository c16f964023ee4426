// Readers for the files a simulated speaker run leaves behind: the stand-in
// engine's journal, the LED and media player journals and the daemon's event
// log. Text fields come back unescaped, as the bytes that were sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::e2e {

// "<mono_ns>\t<kind>\t<name>\t<field>...", kind "call" or "callback".
struct EngineJournalEntry {
    std::uint64_t mono_ns = 0;
    std::string kind;
    std::string name;
    std::vector<std::string> fields;

    // The value of the first "key=value" field with this key.
    std::optional<std::string> field(std::string_view key) const;
};

// "<mono_ns>\t<raw>\ttype=<n>\tvalue=<n>"; type and value are empty when the
// service could not read the record.
struct LedJournalEntry {
    std::uint64_t mono_ns = 0;
    std::string raw;
    std::optional<int> type;
    std::optional<int> value;
};

// "<mono_ns>\t<raw>\top=<n>\ttts=<p>\tcontent=<u>\tvolume=<n>\t<speech>"; op
// and volume are empty when the service could not read the record. speech
// says what the speech file held: "tts_none", "tts_missing", "tts_not_mp3"
// or "tts_mp3_ms=<duration>".
struct MediaJournalEntry {
    std::uint64_t mono_ns = 0;
    std::string raw;
    std::optional<int> op;
    std::string tts;
    std::string content;
    std::optional<int> volume;
    std::string speech;
};

// "<epoch_ms>\t<type>\t<dialogId>\t<append>". The daemon writes the texts
// unescaped, so append keeps any tabs and line feeds it had.
struct AppLogEntry {
    std::int64_t epoch_ms = 0;
    std::string type;
    std::string dialog_id;
    std::string append;
};

// Reverses the journals' escaping: \\, \t, \n and \xNN; nothing for a
// dangling or unknown escape.
std::optional<std::string> unescape_journal_text(std::string_view text);

std::optional<EngineJournalEntry> parse_engine_journal_line(std::string_view line);
std::optional<LedJournalEntry> parse_led_journal_line(std::string_view line);
std::optional<MediaJournalEntry> parse_media_journal_line(std::string_view line);
std::optional<AppLogEntry> parse_app_log_line(std::string_view line);

// The lines of a file that are ended by a line feed; a last line still being
// written is left out. No lines for a missing file.
std::vector<std::string> complete_lines(const std::string& path);

// A whole journal; std::runtime_error naming the file and the line when a
// line does not parse. No entries for a missing file.
std::vector<EngineJournalEntry> read_engine_journal(const std::string& path);
std::vector<LedJournalEntry> read_led_journal(const std::string& path);
std::vector<MediaJournalEntry> read_media_journal(const std::string& path);

// The event log; a line that does not start a new event continues the
// append text of the one before it.
std::vector<AppLogEntry> read_app_log(const std::string& path);

}  // namespace kuv::e2e
