#include "journals.h"

#include <charconv>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace kuv::e2e {
namespace {

std::vector<std::string_view> split_tabs(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            return fields;
        line.remove_prefix(tab + 1);
    }
}

template <class Number>
std::optional<Number> parse_number(std::string_view text)
{
    Number value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::string_view> after_prefix(std::string_view field, std::string_view prefix)
{
    if (field.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    return field.substr(prefix.size());
}

// A number field the services write as "<name>=?" when the record did not
// parse: an empty optional inside, or nothing at all for a malformed field.
std::optional<std::optional<int>> parse_number_field(std::string_view field, std::string_view prefix)
{
    const auto value = after_prefix(field, prefix);
    if (!value)
        return std::nullopt;
    if (*value == "?")
        return std::optional<int>();
    const auto number = parse_number<int>(*value);
    if (!number)
        return std::nullopt;
    return number;
}

std::optional<std::string> parse_text_field(std::string_view field, std::string_view prefix)
{
    const auto value = after_prefix(field, prefix);
    if (!value)
        return std::nullopt;
    return unescape_journal_text(*value);
}

std::optional<int> hex_digit(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return std::nullopt;
}

template <class Entry>
std::vector<Entry> read_journal(const std::string& path,
                                const std::function<std::optional<Entry>(std::string_view)>& parse)
{
    std::vector<Entry> entries;
    for (const std::string& line : complete_lines(path)) {
        auto entry = parse(line);
        if (!entry)
            throw std::runtime_error(path + ": unreadable journal line: " + line);
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace

std::optional<std::string> EngineJournalEntry::field(std::string_view key) const
{
    for (const std::string& candidate : fields) {
        const std::string_view text = candidate;
        if (text.size() > key.size() && text.substr(0, key.size()) == key && text[key.size()] == '=')
            return std::string(text.substr(key.size() + 1));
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
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
        case '\\': bytes += '\\'; break;
        case 't': bytes += '\t'; break;
        case 'n': bytes += '\n'; break;
        case 'x': {
            if (text.size() - i < 3)
                return std::nullopt;
            const auto high = hex_digit(text[i + 1]);
            const auto low = hex_digit(text[i + 2]);
            if (!high || !low)
                return std::nullopt;
            bytes += static_cast<char>(*high * 16 + *low);
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return bytes;
}

std::optional<EngineJournalEntry> parse_engine_journal_line(std::string_view line)
{
    const auto fields = split_tabs(line);
    if (fields.size() < 3 || (fields[1] != "call" && fields[1] != "callback"))
        return std::nullopt;
    const auto mono_ns = parse_number<std::uint64_t>(fields[0]);
    if (!mono_ns || fields[2].empty())
        return std::nullopt;
    EngineJournalEntry entry{*mono_ns, std::string(fields[1]), std::string(fields[2]), {}};
    for (std::size_t i = 3; i < fields.size(); ++i) {
        auto text = unescape_journal_text(fields[i]);
        if (!text)
            return std::nullopt;
        entry.fields.push_back(std::move(*text));
    }
    return entry;
}

std::optional<LedJournalEntry> parse_led_journal_line(std::string_view line)
{
    const auto fields = split_tabs(line);
    if (fields.size() != 4)
        return std::nullopt;
    const auto mono_ns = parse_number<std::uint64_t>(fields[0]);
    auto raw = unescape_journal_text(fields[1]);
    const auto type = parse_number_field(fields[2], "type=");
    const auto value = parse_number_field(fields[3], "value=");
    if (!mono_ns || !raw || !type || !value)
        return std::nullopt;
    return LedJournalEntry{*mono_ns, std::move(*raw), *type, *value};
}

std::optional<MediaJournalEntry> parse_media_journal_line(std::string_view line)
{
    const auto fields = split_tabs(line);
    if (fields.size() != 7)
        return std::nullopt;
    const auto mono_ns = parse_number<std::uint64_t>(fields[0]);
    auto raw = unescape_journal_text(fields[1]);
    const auto op = parse_number_field(fields[2], "op=");
    auto tts = parse_text_field(fields[3], "tts=");
    auto content = parse_text_field(fields[4], "content=");
    const auto volume = parse_number_field(fields[5], "volume=");
    if (!mono_ns || !raw || !op || !tts || !content || !volume || fields[6].empty())
        return std::nullopt;
    return MediaJournalEntry{*mono_ns,        std::move(*raw), *op, std::move(*tts),
                             std::move(*content), *volume, std::string(fields[6])};
}

std::optional<AppLogEntry> parse_app_log_line(std::string_view line)
{
    const auto first_tab = line.find('\t');
    const auto second_tab = line.find('\t', first_tab == std::string_view::npos ? first_tab : first_tab + 1);
    const auto third_tab = line.find('\t', second_tab == std::string_view::npos ? second_tab : second_tab + 1);
    if (third_tab == std::string_view::npos)
        return std::nullopt;
    const auto epoch_ms = parse_number<std::int64_t>(line.substr(0, first_tab));
    if (!epoch_ms)
        return std::nullopt;
    return AppLogEntry{*epoch_ms, std::string(line.substr(first_tab + 1, second_tab - first_tab - 1)),
                       std::string(line.substr(second_tab + 1, third_tab - second_tab - 1)),
                       std::string(line.substr(third_tab + 1))};
}

std::vector<std::string> complete_lines(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = content.find('\n'); end != std::string::npos; end = content.find('\n', start)) {
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<EngineJournalEntry> read_engine_journal(const std::string& path)
{
    return read_journal<EngineJournalEntry>(path, parse_engine_journal_line);
}

std::vector<LedJournalEntry> read_led_journal(const std::string& path)
{
    return read_journal<LedJournalEntry>(path, parse_led_journal_line);
}

std::vector<MediaJournalEntry> read_media_journal(const std::string& path)
{
    return read_journal<MediaJournalEntry>(path, parse_media_journal_line);
}

std::vector<AppLogEntry> read_app_log(const std::string& path)
{
    std::vector<AppLogEntry> entries;
    for (const std::string& line : complete_lines(path)) {
        auto entry = parse_app_log_line(line);
        if (entry) {
            entries.push_back(std::move(*entry));
        } else if (!entries.empty()) {
            // Puts back the line feed that complete_lines() took away, so empty lines inside a
            // text survive too.
            entries.back().append += '\n' + line;
        } else {
            throw std::runtime_error(path + ": event log starts with an unreadable line: " + line);
        }
    }
    return entries;
}

}  // namespace kuv::e2e
