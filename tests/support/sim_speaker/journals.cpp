/*
 * Turns the text files a speaker run leaves into vectors of typed entries, reading the whole file
 * again on each call. Every reader takes its lines from complete_lines, so a record still being
 * written is left for a later call. The journals share read_journal, which differs only in the
 * line parser it is handed. The event log needs a loop of its own, because a line that does not
 * parse there may belong to the event before it.
 */
#include "tests/support/sim_speaker/journals.h"

#include <functional>
#include <stdexcept>

#include "tests/support/files.h"

namespace kuv::e2e {
namespace {

template <class Entry>
std::vector<Entry> read_journal(const std::string& path,
                                const std::function<std::optional<Entry>(std::string_view)>& parse)
{
    std::vector<Entry> entries;
    for (const std::string& line : complete_lines(path)) {
        auto entry = parse(line);
        if (!entry) {
            // The line is known to be complete here, so a failed parse cannot come from a
            // half-written record.
            throw std::runtime_error(path + ": unreadable journal line: " + line);
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace

std::optional<AppLogEntry> parse_app_log_line(std::string_view line)
{
    const auto first_tab = line.find('\t');
    // A missing tab carries through as npos; adding 1 to it would wrap to 0 and search from the
    // start again. Checking third_tab alone therefore covers all three.
    const auto second_tab = line.find('\t', first_tab == std::string_view::npos ? first_tab : first_tab + 1);
    const auto third_tab = line.find('\t', second_tab == std::string_view::npos ? second_tab : second_tab + 1);
    if (third_tab == std::string_view::npos) {
        return std::nullopt;
    }
    const auto epoch_ms = sim::parse_decimal<std::int64_t>(line.substr(0, first_tab));
    if (!epoch_ms) {
        return std::nullopt;
    }
    // For "5\ta\tb\tc\td" the tabs used are at 1, 3 and 5, which gives "a", "b" and "c\td".
    return AppLogEntry{*epoch_ms, std::string(line.substr(first_tab + 1, second_tab - first_tab - 1)),
                       std::string(line.substr(second_tab + 1, third_tab - second_tab - 1)),
                       std::string(line.substr(third_tab + 1))};
}

std::vector<std::string> complete_lines(const std::string& path)
{
    const std::string content = test::read_file(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\n\nb" yields "a" and an empty line; start ends at 3 and "b" is dropped.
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
            // Puts back the line feed that complete_lines removed, so blank lines within a text
            // survive too.
            entries.back().append += '\n' + line;
        } else {
            throw std::runtime_error(path + ": event log starts with an unreadable line: " + line);
        }
    }
    return entries;
}

}  // namespace kuv::e2e
