#include "parlomat/command_line.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "mailbox/records.h"

namespace kuv {
namespace {

// strtol as std::stoi reads it: leading space, an optional sign, decimal
// digits; the rest of the text is ignored. False when there is no number or
// it does not fit an int.
bool leading_int(const std::string& text, int& value)
{
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

std::optional<std::chrono::seconds> idle_time(const CommandLine& line)
{
    if (!line.limit_time) {
        return std::nullopt;
    }
    // Rounded up without adding to run_time, which may be INT_MAX.
    const int steps =
        line.run_time > 0 ? line.run_time / k_idle_step_seconds + (line.run_time % k_idle_step_seconds != 0) : 0;
    return std::chrono::seconds(steps) * k_idle_step_seconds;
}

std::string usage_text(const char* program_name)
{
    return std::string("usage: ") + program_name +
           ", config_path [dir_path] resource_path [dir_path] serial_num [int] runtime(sec) "
           "[angle] [ch num]\n";
}

ParseResult parse_command_line(int argc, const char* const argv[])
{
    ParseResult result;
    if (argc < 4) {
        result.status = ParseStatus::usage;
        return result;
    }
    CommandLine& line = result.command_line;
    line.config_path = argv[1];
    line.resource_path = argv[2];
    line.serial_num = argv[3];
    if (line.config_path.size() >= k_config_path_capacity) {
        result.status = ParseStatus::invalid;
        result.error = "config_path is longer than " + std::to_string(k_config_path_capacity - 1) + " characters";
        return result;
    }
    // The prompt paths go to the player as they are: it opens them as files,
    // so a percent-encoded path would name another file.
    if (std::any_of(line.resource_path.begin(), line.resource_path.end(), breaks_player_record)) {
        result.status = ParseStatus::invalid;
        result.error = "resource_path '" + line.resource_path +
                       "' holds a space or control character, which the media player's command record cannot carry";
        return result;
    }
    if (!leading_int(line.serial_num, line.id)) {
        result.status = ParseStatus::invalid;
        result.error = "serial_num '" + line.serial_num + "' does not begin with a decimal number that fits an int";
        return result;
    }
    if (argc > 4) {
        line.run_time = std::atoi(argv[4]);
        line.limit_time = true;
    }
    result.status = ParseStatus::ok;
    return result;
}

}  // namespace kuv
