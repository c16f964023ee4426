// The daemon's command line: config_dir resource_dir serial_num [run_time].
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kuv {

constexpr size_t k_config_path_capacity = 128;  // the engine takes at most 127 characters

struct CommandLine {
    std::string config_path;
    std::string resource_path;
    std::string serial_num;  // passed to the engine as written
    int id = 0;              // the leading decimal number of serial_num
    bool limit_time = false;
    int run_time = 0;  // seconds, read like atoi: text that is not a number is 0
};

enum class ParseStatus { ok, usage, invalid };

struct ParseResult {
    ParseStatus status = ParseStatus::usage;
    CommandLine command_line;
    std::string error;  // one line naming the bad argument, for invalid
};

ParseResult parse_command_line(int argc, const char* const argv[]);

// The run time counts in idle steps of this length, the last one whole.
constexpr int k_idle_step_seconds = 2;

// How long the run loop idles: the run time in whole idle steps, none for a
// run time that reads as 0 or less; for ever (nothing) without a run time.
std::optional<std::chrono::seconds> idle_time(const CommandLine& line);

// The usage line, with the program name for %s.
std::string usage_text(const char* program_name);

}  // namespace kuv
