/*
 * Turns journal lines back into entries. Each line parser cuts the line at its raw tabs first and
 * unescapes the text fields afterwards, so a tab inside a field, written as \t, cannot shift the
 * columns. A line is taken whole or not at all: a wrong field count, a bad number or a broken
 * escape gives nothing. Engine lines keep an open list of fields to look up by key, while the LED
 * and media lines have fixed columns.
 */
#include "sim/common/journal_reader.h"

#include "sim/common/hex.h"

namespace sim {
namespace {

// Empty fields are kept: "a\t\tb" gives "a", "" and "b", and an empty line gives one empty field.
// The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_tabs(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

std::optional<std::string_view> after_prefix(std::string_view field, std::string_view prefix)
{
    // substr stops at the end of a short field, so such a field compares unequal instead of
    // throwing.
    if (field.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    return field.substr(prefix.size());
}

// A number field the services write as "<name>=?" when the record did not
// parse: an empty optional inside, or nothing at all for a malformed field.
std::optional<std::optional<int>> parse_number_field(std::string_view field, std::string_view prefix)
{
    const auto value = after_prefix(field, prefix);
    if (!value) {
        return std::nullopt;
    }
    if (*value == "?") {
        // This fills the outer optional with an empty inner one. std::nullopt would empty the
        // outer one and get the whole line refused.
        return std::optional<int>();
    }
    const auto number = parse_decimal<int>(*value);
    if (!number) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::string> parse_text_field(std::string_view field, std::string_view prefix)
{
    const auto value = after_prefix(field, prefix);
    if (!value) {
        return std::nullopt;
    }
    return unescape_journal_text(*value);
}

}  // namespace

std::optional<std::string> EngineJournalEntry::field(std::string_view key) const
{
    for (const std::string& candidate : fields) {
        const std::string_view text = candidate;
        // The size test keeps the index in range, and the '=' must follow the key at once: "rc"
        // matches "rc=10" but not "rc_text=10". "msg=" gives an empty string, not nothing.
        if (text.size() > key.size() && text.substr(0, key.size()) == key && text[key.size()] == '=') {
            return std::string(text.substr(key.size() + 1));
        }
    }
    return std::nullopt;
}

std::optional<std::string> unescape_journal_text(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
            case '\\':
                bytes += '\\';
                break;
            case 't':
                bytes += '\t';
                break;
            case 'n':
                bytes += '\n';
                break;
            case 'x': {
                // i stands on the x, so the x and its two digits need three characters: "\x0" has
                // only two left and is refused.
                if (text.size() - i < 3) {
                    return std::nullopt;
                }
                const auto byte = byte_of_hex(text[i + 1], text[i + 2]);
                if (!byte) {
                    return std::nullopt;
                }
                bytes += *byte;
                // Stops on the second digit; the loop's own step then moves past it.
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return bytes;
}

std::optional<EngineJournalEntry> parse_engine_journal_line(std::string_view line)
{
    const auto fields = split_tabs(line);
    // A call without arguments has exactly three fields and is valid; its entry holds an empty
    // list.
    if (fields.size() < 3 || (fields[1] != "call" && fields[1] != "callback")) {
        return std::nullopt;
    }
    const auto mono_ns = parse_decimal<std::uint64_t>(fields[0]);
    if (!mono_ns || fields[2].empty()) {
        return std::nullopt;
    }
    EngineJournalEntry entry{*mono_ns, std::string(fields[1]), std::string(fields[2]), {}};
    for (std::size_t i = 3; i < fields.size(); ++i) {
        auto text = unescape_journal_text(fields[i]);
        if (!text) {
            return std::nullopt;
        }
        entry.fields.push_back(std::move(*text));
    }
    return entry;
}

std::optional<LedJournalEntry> parse_led_journal_line(std::string_view line)
{
    const auto fields = split_tabs(line);
    if (fields.size() != 4) {
        return std::nullopt;
    }
    const auto mono_ns = parse_decimal<std::uint64_t>(fields[0]);
    auto raw = unescape_journal_text(fields[1]);
    const auto type = parse_number_field(fields[2], "type=");
    const auto value = parse_number_field(fields[3], "value=");
    // These tests look at the outer optionals only, so "type=?" passes and reaches the entry as an
    // empty type.
    if (!mono_ns || !raw || !type || !value) {
        return std::nullopt;
    }
    return LedJournalEntry{*mono_ns, std::move(*raw), *type, *value};
}

std::optional<MediaJournalEntry> parse_media_journal_line(std::string_view line)
{
    const auto fields = split_tabs(line);
    if (fields.size() != 7) {
        return std::nullopt;
    }
    const auto mono_ns = parse_decimal<std::uint64_t>(fields[0]);
    auto raw = unescape_journal_text(fields[1]);
    const auto op = parse_number_field(fields[2], "op=");
    auto tts = parse_text_field(fields[3], "tts=");
    auto content = parse_text_field(fields[4], "content=");
    const auto volume = parse_number_field(fields[5], "volume=");
    // The last column has no prefix and is copied as it stands; it only has to be non-empty.
    if (!mono_ns || !raw || !op || !tts || !content || !volume || fields[6].empty()) {
        return std::nullopt;
    }
    return MediaJournalEntry{*mono_ns, std::move(*raw),       *op, std::move(*tts), std::move(*content),
                             *volume,  std::string(fields[6])};
}

}  // namespace sim
