#include "parlomat/files/settings.h"

#include <fcntl.h>
#include <ini.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/failure.h"
#include "parlomat/base/log_text.h"
#include "posix/unique_fd.h"

namespace kuv {
namespace {

constexpr const char* k_section = "Speaker";
// Far beyond a settings file's needs; a larger file is not one.
constexpr std::size_t k_max_file_bytes = std::size_t{64} * 1024;
constexpr std::size_t k_max_drop_ins = 256;
// Fault lines logged for one file; the rest are counted in one more line, so
// that a file of faults cannot hold start-up up with its log.
constexpr int k_max_logged_faults = 5;

// Far beyond the flash of a speaker.
constexpr std::uint64_t k_max_bytes = std::uint64_t{1} << 40;

// A file's name is outside text too: a line feed in it would forge a line.
void report(const std::string& path, const std::string& fault)
{
    logger()->debug("{} {}: {}", "load_settings", without_control_characters(bounded_for_log(path)), fault);
}

void report(const std::string& path, int line, const std::string& fault)
{
    report(path + ":" + std::to_string(line), fault);
}

std::string quoted(std::string_view text)
{
    return "\"" + without_control_characters(bounded_for_log(text)) + "\"";
}

// systemd's spellings of a boolean.
std::optional<bool> parse_boolean(const char* text)
{
    for (const char* yes : {"1", "yes", "y", "true", "t", "on"}) {
        if (::strcasecmp(text, yes) == 0) {
            return true;
        }
    }
    for (const char* no : {"0", "no", "n", "false", "f", "off"}) {
        if (::strcasecmp(text, no) == 0) {
            return false;
        }
    }
    return std::nullopt;
}

// A number of bytes as systemd writes sizes: decimal digits, optionally
// followed by K, M or G (powers of 1024), at most k_max_bytes.
std::optional<std::uint64_t> parse_bytes(const char* text)
{
    const std::string_view value(text);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || error != std::errc() || end == value.data()) {
        return std::nullopt;
    }
    const std::string_view suffix(end, static_cast<std::size_t>(value.data() + value.size() - end));
    int shift = 0;
    if (suffix == "K") {
        shift = 10;
    } else if (suffix == "M") {
        shift = 20;
    } else if (suffix == "G") {
        shift = 30;
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    if (number > (k_max_bytes >> shift)) {
        return std::nullopt;
    }
    return number << shift;
}

struct DurationUnit {
    char suffix;
    std::int64_t seconds;
};

// The largest first: a duration is shown in the largest that divides it.
constexpr DurationUnit k_duration_units[] = {{'d', 24 * 3600}, {'h', 3600}, {'m', 60}, {'s', 1}};
constexpr std::int64_t k_max_duration_seconds = std::int64_t{3650} * 24 * 3600;

// A number of seconds, or with s, m, h or d; more than none, at most 3650d.
std::optional<std::chrono::seconds> parse_duration(const char* text)
{
    const std::string_view value(text);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || error != std::errc() || end == value.data() || number <= 0) {
        return std::nullopt;
    }
    const std::string_view suffix(end, static_cast<std::size_t>(value.data() + value.size() - end));
    std::int64_t unit = 1;
    if (!suffix.empty()) {
        const auto found =
            std::find_if(std::begin(k_duration_units), std::end(k_duration_units),
                         [suffix](const DurationUnit& u) { return suffix == std::string_view(&u.suffix, 1); });
        if (found == std::end(k_duration_units)) {
            return std::nullopt;
        }
        unit = found->seconds;
    }
    if (number > k_max_duration_seconds / unit) {
        return std::nullopt;
    }
    return std::chrono::seconds(number * unit);
}

std::string duration_text(const std::chrono::seconds& duration)
{
    const auto seconds = static_cast<std::int64_t>(duration.count());
    for (const DurationUnit& unit : k_duration_units) {
        if (seconds % unit.seconds == 0) {
            return std::to_string(seconds / unit.seconds) + unit.suffix;
        }
    }
    return std::to_string(seconds) + "s";
}

std::optional<int> parse_volume(const char* text)
{
    const std::string_view value(text);
    int volume = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), volume);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || volume < k_lowest_volume ||
        volume > k_highest_volume) {
        return std::nullopt;
    }
    return volume;
}

// "HH:MM" (the hour also in one digit) at the front of `text`, as minutes
// since midnight; `text` moves past it.
std::optional<int> take_time_of_day(std::string_view& text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() < colon + 3) {
        return std::nullopt;
    }
    const auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view hours = text.substr(0, colon);
    const std::string_view minutes = text.substr(colon + 1, 2);
    if (!digits(hours) || !digits(minutes)) {
        return std::nullopt;
    }
    const int hour = std::stoi(std::string(hours));
    const int minute = std::stoi(std::string(minutes));
    if (hour > 23 || minute > 59) {
        return std::nullopt;
    }
    text.remove_prefix(colon + 3);
    return hour * 60 + minute;
}

std::optional<std::optional<DailyWindow>> parse_window(const char* text)
{
    std::string_view value(text);
    const std::optional<int> start = take_time_of_day(value);
    if (!start || value.empty() || value.front() != '-') {
        return std::nullopt;
    }
    value.remove_prefix(1);
    const std::optional<int> end = take_time_of_day(value);
    if (!end || !value.empty() || *end == *start) {
        return std::nullopt;
    }
    return std::optional<DailyWindow>(DailyWindow{*start, *end});
}

struct LevelName {
    const char* name;
    log::Level level;
};

constexpr LevelName k_level_names[] = {
    {"trace", log::Level::trace}, {"debug", log::Level::debug}, {"info", log::Level::info},
    {"warn", log::Level::warn},   {"error", log::Level::err},   {"off", log::Level::off},
};

std::optional<log::Level> parse_level(const char* text)
{
    const auto level =
        std::find_if(std::begin(k_level_names), std::end(k_level_names),
                     [text](const LevelName& candidate) { return std::strcmp(candidate.name, text) == 0; });
    return level == std::end(k_level_names) ? std::nullopt : std::optional<log::Level>(level->level);
}

std::string level_text(const log::Level& level)
{
    const auto name = std::find_if(std::begin(k_level_names), std::end(k_level_names),
                                   [level](const LevelName& candidate) { return candidate.level == level; });
    return name == std::end(k_level_names) ? "?" : name->name;
}

std::string time_of_day_text(int minutes)
{
    const auto two_digits = [](int number) { return std::string(number < 10 ? "0" : "") + std::to_string(number); };
    return two_digits(minutes / 60) + ":" + two_digits(minutes % 60);
}

std::string window_text(const std::optional<DailyWindow>& window)
{
    return window ? time_of_day_text(window->start_minute) + "-" + time_of_day_text(window->end_minute) : "";
}

// One key of the section: what its values are, for the line that refuses
// one, and how its text becomes its field and back.
struct Key {
    const char* name;
    const char* kind;
    // False, the field unchanged, when the text is not of the key's kind.
    bool (*assign)(Settings& settings, const char* text);
    std::string (*text)(const Settings& settings);
    bool (*same)(const Settings& settings, const Settings& other);
    void (*restore_default)(Settings& settings);
};

template <typename T, T Settings::*field, std::optional<T> (*parse)(const char*), std::string (*show)(const T&)>
constexpr Key key(const char* name, const char* kind)
{
    return Key{
        name,
        kind,
        [](Settings& settings, const char* text) {
            std::optional<T> value = parse(text);
            if (value) {
                settings.*field = std::move(*value);
            }
            return value.has_value();
        },
        [](const Settings& settings) { return show(settings.*field); },
        [](const Settings& settings, const Settings& other) { return settings.*field == other.*field; },
        [](Settings& settings) { settings.*field = Settings{}.*field; },
    };
}

std::string boolean_text(const bool& on)
{
    return on ? "yes" : "no";
}

template <typename Number>
std::string number_text(const Number& number)
{
    return std::to_string(number);
}

constexpr const char* k_boolean = "a boolean (yes or no)";
constexpr const char* k_volume = "a volume from 11 to 206";

constexpr Key k_keys[] = {
    key<bool, &Settings::offline_cue, parse_boolean, boolean_text>("offline_cue", k_boolean),
    key<bool, &Settings::show_mute, parse_boolean, boolean_text>("show_mute", k_boolean),
    key<bool, &Settings::remember_mute, parse_boolean, boolean_text>("remember_mute", k_boolean),
    key<bool, &Settings::remember_volume, parse_boolean, boolean_text>("remember_volume", k_boolean),
    key<std::uint64_t, &Settings::speech_cache_bytes, parse_bytes, number_text<std::uint64_t>>(
        "speech_cache_bytes", "a number of bytes (such as 1048576 or 20M, at most 1024G)"),
    key<std::chrono::seconds, &Settings::speech_cache_max_age, parse_duration, duration_text>(
        "speech_cache_max_age", "a duration (seconds, or with s, m, h or d, such as 12h or 30d, at most 3650d)"),
    key<bool, &Settings::barge_in, parse_boolean, boolean_text>("barge_in", k_boolean),
    key<bool, &Settings::speech_down_cue, parse_boolean, boolean_text>("speech_down_cue", k_boolean),
    key<int, &Settings::max_volume, parse_volume, number_text<int>>("max_volume", k_volume),
    key<std::optional<DailyWindow>, &Settings::quiet_hours, parse_window, window_text>(
        "quiet_hours", "a daily window HH:MM-HH:MM (such as 22:00-07:00)"),
    key<int, &Settings::quiet_volume, parse_volume, number_text<int>>("quiet_volume", k_volume),
    key<log::Level, &Settings::log_level, parse_level, level_text>(
        "log_level", "a log level (trace, debug, info, warn, error or off)"),
};

bool is_default(const Settings& settings, const Key& key)
{
    return key.same(settings, Settings{});
}

// One file as the parser reads it: its text handed over a line at a time, so
// that the line a setting comes from is known.
struct FileParse {
    const std::string& path;
    const std::string& text;
    Settings& settings;
    std::size_t next = 0;  // where the next line begins
    int line = 0;          // the line being parsed
    int faults = 0;        // found so far
};

void report(FileParse& parse, int line, const std::string& fault)
{
    if (++parse.faults <= k_max_logged_faults) {
        report(parse.path, line, fault);
    }
}

// The parser's line reader. A line longer than its buffer would be cut in
// two lines; it is reported and parsed as an empty one instead.
char* next_line(char* buffer, int size, void* stream)
{
    FileParse& parse = *static_cast<FileParse*>(stream);
    if (parse.next >= parse.text.size() || size < 2) {
        return nullptr;
    }
    const std::size_t end = parse.text.find('\n', parse.next);
    const std::size_t stop = end == std::string::npos ? parse.text.size() : end + 1;
    std::string_view line(parse.text.data() + parse.next, stop - parse.next);
    parse.next = stop;
    ++parse.line;
    // The line feed is not part of the line's length, and the parser needs
    // none: a line of size - 1 bytes fits with its terminating zero.
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (line.size() >= static_cast<std::size_t>(size)) {
        report(parse, parse.line, "longer than " + std::to_string(size - 1) + " bytes, ignored");
        line = "";
    }
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\0';
    return buffer;
}

// Every assignment the parser finds. Returns 1 whatever it makes of it: its
// own faults are reported here, so that the parser's error result names only
// a line that is no assignment at all.
int take_assignment(void* user, const char* section, const char* name, const char* value)
{
    FileParse& parse = *static_cast<FileParse*>(user);
    if (std::strcmp(section, k_section) != 0) {
        report(parse, parse.line,
               *section == '\0' ? quoted(name) + " outside the [" + k_section + "] section, ignored"
                                : "unknown section [" + without_control_characters(bounded_for_log(section)) + "], " +
                                      quoted(name) + " ignored");
        return 1;
    }
    const auto key = std::find_if(std::begin(k_keys), std::end(k_keys),
                                  [name](const Key& candidate) { return std::strcmp(candidate.name, name) == 0; });
    if (key == std::end(k_keys)) {
        report(parse, parse.line, "unknown key " + quoted(name) + ", ignored");
        return 1;
    }
    if (*value == '\0') {
        key->restore_default(parse.settings);
        return 1;
    }
    if (!key->assign(parse.settings, value)) {
        report(parse, parse.line, quoted(value) + " is not " + key->kind + " for " + key->name + ", ignored");
    }
    return 1;
}

// The file's text; nothing for a missing file, or for one that cannot be
// read whole, which is reported. Not blocking, so that a FIFO in its place
// never holds up start-up.
std::optional<std::string> read_settings_file(const std::string& path)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        if (errno != ENOENT) {
            report(path, "cannot be read: " + errno_text(errno) + ", ignored");
        }
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        report(path, "is not a regular file, ignored");
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            report(path, "cannot be read: " + errno_text(errno) + ", ignored");
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > k_max_file_bytes) {
            report(path, "larger than " + std::to_string(k_max_file_bytes) + " bytes, ignored");
            return std::nullopt;
        }
    }
}

void apply_file(const std::string& path, Settings& settings)
{
    const std::optional<std::string> text = read_settings_file(path);
    if (!text) {
        return;
    }
    FileParse parse{path, *text, settings};
    const int first_error = ini_parse_stream(next_line, &parse, take_assignment, &parse);
    if (first_error > 0) {
        // The parser names only the first such line of a file.
        report(parse, first_error, "neither a [section], a key=value setting nor a comment, ignored");
    }
    if (parse.faults > k_max_logged_faults) {
        report(path,
               "and " + std::to_string(parse.faults - k_max_logged_faults) + " more faults, not named one by one");
    }
}

// The drop-ins' paths in the order they apply.
std::vector<std::string> drop_ins(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    if (error) {
        if (error != std::errc::no_such_file_or_directory) {
            report(dir, "cannot be listed: " + error.message() + ", its drop-ins ignored");
        }
        return {};
    }
    for (const auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) {
            names.push_back(name);
        }
    }
    if (error) {
        report(dir, "cannot be listed whole: " + error.message() + ", its drop-ins ignored");
        return {};
    }
    std::sort(names.begin(), names.end());
    if (names.size() > k_max_drop_ins) {
        // The last ones by name are those meant to override: they are kept.
        const std::size_t dropped = names.size() - k_max_drop_ins;
        report(dir, "holds " + std::to_string(names.size()) + " drop-ins; only the last " +
                        std::to_string(k_max_drop_ins) + " by name are read, the first " + std::to_string(dropped) +
                        " ignored");
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) {
        paths.push_back(dir);
        paths.back().append("/").append(name);
    }
    return paths;
}

bool any_on(const Settings& settings)
{
    return std::any_of(std::begin(k_keys), std::end(k_keys),
                       [&](const Key& key) { return !is_default(settings, key); });
}

}  // namespace

bool DailyWindow::contains(int minute_of_day) const
{
    if (start_minute < end_minute) {
        return minute_of_day >= start_minute && minute_of_day < end_minute;
    }
    return minute_of_day >= start_minute || minute_of_day < end_minute;
}

bool Settings::operator==(const Settings& other) const
{
    return std::all_of(std::begin(k_keys), std::end(k_keys), [&](const Key& key) { return key.same(*this, other); });
}

std::string describe(const Settings& settings)
{
    std::string text;
    for (const Key& key : k_keys) {
        text += std::string(text.empty() ? "" : " ") + key.name + "=" + key.text(settings);
    }
    return text;
}

Settings load_settings(const std::string& file, const std::string& drop_in_dir)
{
    Settings settings;
    apply_file(file, settings);
    for (const std::string& path : drop_ins(drop_in_dir)) {
        apply_file(path, settings);
    }
    // With every setting off the log stays as it was without settings.
    if (any_on(settings)) {
        logger()->debug("{} settings in force: {}", __func__, describe(settings));
    }
    return settings;
}

}  // namespace kuv
