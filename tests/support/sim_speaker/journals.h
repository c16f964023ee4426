// Readers for the files a simulated speaker run leaves behind: the stand-in
// engine's journal, the LED and media player journals (their lines read by
// sim/common/journal_reader.h) and the daemon's event log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/common/journal_reader.h"

namespace kuv::e2e {

using sim::EngineJournalEntry;
using sim::LedJournalEntry;
using sim::MediaJournalEntry;
using sim::parse_engine_journal_line;
using sim::parse_led_journal_line;
using sim::parse_media_journal_line;
using sim::unescape_journal_text;

// "<epoch_ms>\t<type>\t<dialogId>\t<append>". The daemon writes the texts
// unescaped, so append keeps any tabs and line feeds it had.
struct AppLogEntry {
    std::int64_t epoch_ms = 0;
    std::string type;
    std::string dialog_id;
    std::string append;
};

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
