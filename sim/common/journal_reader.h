// Reading the stand-ins' journal lines, the other half of journal_text.h:
// the engine's and the two services' journals. Text fields come back
// unescaped, as the bytes that were sent.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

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

// Reverses the journals' escaping: \\, \t, \n and \xNN; nothing for a
// dangling or unknown escape.
std::optional<std::string> unescape_journal_text(std::string_view text);

std::optional<EngineJournalEntry> parse_engine_journal_line(std::string_view line);
std::optional<LedJournalEntry> parse_led_journal_line(std::string_view line);
std::optional<MediaJournalEntry> parse_media_journal_line(std::string_view line);

// A whole decimal number of the type, and nothing else.
template <class Number>
std::optional<Number> parse_decimal(std::string_view text)
{
    Number value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace sim
