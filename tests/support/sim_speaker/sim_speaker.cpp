/*
 * Runs one simulated speaker as a child process for a test and reads back the files it leaves. The
 * constructor writes the inputs into a run directory, command_line() turns the same options into
 * launcher arguments, and start() launches them a single time. After that the test acts through
 * signals, small helper programs and a mode file, and sees results by rereading logs and journals
 * under out_dir_. The destructor stops a child that still runs before it keeps or deletes the
 * directory.
 */
#include "tests/support/sim_speaker/sim_speaker.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tests/support/eventually.h"

namespace kuv::e2e {
namespace {

const std::string k_speaker_tools = PARLOMAT_SOURCE_DIR "/sim/speaker/";
constexpr std::chrono::milliseconds k_helper_timeout{10000};
constexpr std::chrono::milliseconds k_stop_timeout{10000};
constexpr std::size_t k_diagnostic_lines = 30;

// The exit status, as a shell shows it, once the process has ended within
// `timeout`.
std::optional<int> exit_status_after(test::ChildProcess& process, std::chrono::milliseconds timeout)
{
    const auto status = process.wait_for(timeout);
    if (!status) {
        return std::nullopt;
    }
    return test::exit_status_of(*status);
}

}  // namespace

// out_dir_ is built from run_dir_, so run_dir_ must stay declared first in the class: members are
// initialised in declaration order, whatever this list says.
SimSpeaker::SimSpeaker(SpeakerOptions options)
    : options_(std::move(options)),
      run_dir_(test::make_temp_dir(::testing::TempDir() + "parlomat-e2e-")),
      out_dir_(run_dir_ + "/out")
{
    // Each input is written under the same condition by which command_line() names it; change one
    // without the other and the launcher is pointed at a file that is not there.
    if (!options_.scenario.empty()) {
        test::write_file(run_dir_ + "/scenario", options_.scenario);
    }
    if (options_.settings) {
        test::write_file(run_dir_ + "/parlomat.conf", *options_.settings);
    }
    if (!options_.settings_drop_ins.empty()) {
        std::filesystem::create_directory(run_dir_ + "/drop-ins");
    }
    for (const auto& [name, text] : options_.settings_drop_ins) {
        test::write_file(run_dir_ + "/drop-ins/" + name, text);
    }
}

SimSpeaker::~SimSpeaker()
{
    if (running()) {
        stop(SIGTERM, k_stop_timeout);
    }
    process_.reset();
    // An exception on its way out of the test is a failure gtest has not
    // recorded yet.
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
        std::fprintf(stderr, "simulated speaker run kept in %s\n", run_dir_.c_str());
        return;
    }
    // The overload with an error code reports a failed removal instead of throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(run_dir_, ignored);
}

std::vector<std::string> SimSpeaker::command_line() const
{
    std::vector<std::string> argv{k_speaker_tools + "simspeaker",
                                  "--build",
                                  PARLOMAT_BINARY_DIR,
                                  "--services",
                                  PARLOMAT_SIM_DIR,
                                  "--out",
                                  out_dir_,
                                  "--serial",
                                  options_.serial};
    if (!options_.scenario.empty()) {
        argv.insert(argv.end(), {"--scenario", run_dir_ + "/scenario"});
    }
    // Name and content share one argument: {"start_service.rc", "7"} becomes start_service.rc=7.
    for (const auto& [name, content] : options_.engine_files) {
        argv.insert(argv.end(), {"--engine-file", name + "=" + content});
    }
    if (options_.run_time) {
        argv.insert(argv.end(), {"--run-time", *options_.run_time});
    } else {
        argv.emplace_back("--forever");
    }
    if (options_.tts_mode) {
        argv.insert(argv.end(), {"--tts-mode", *options_.tts_mode});
    }
    if (!options_.with_media_player) {
        argv.emplace_back("--no-mediaplayer");
    }
    if (!options_.with_led) {
        argv.emplace_back("--no-led");
    }
    if (!options_.with_tts) {
        argv.emplace_back("--no-tts");
    }
    if (!options_.with_key_device) {
        argv.emplace_back("--no-key-device");
    }
    for (const std::string& name : options_.tmp_directories) {
        argv.insert(argv.end(), {"--tmp-dir", name});
    }
    for (const std::string& argument : options_.extra_daemon_args) {
        argv.insert(argv.end(), {"--daemon-arg", argument});
    }
    for (const auto& [name, value] : options_.daemon_environment) {
        argv.insert(argv.end(), {"--daemon-env", name + "=" + value});
    }
    if (options_.notify_socket) {
        argv.insert(argv.end(), {"--notify-socket", *options_.notify_socket});
    }
    if (options_.speech_cache_bytes > 0) {
        argv.insert(argv.end(), {"--speech-cache-bytes", std::to_string(options_.speech_cache_bytes)});
    }
    if (options_.settings) {
        argv.insert(argv.end(), {"--settings", run_dir_ + "/parlomat.conf"});
    }
    for (const auto& drop_in : options_.settings_drop_ins) {
        argv.insert(argv.end(), {"--settings-drop-in", run_dir_ + "/drop-ins/" + drop_in.first});
    }
    if (options_.state_dir) {
        argv.insert(argv.end(), {"--state", *options_.state_dir});
    }
    if (options_.resources) {
        argv.insert(argv.end(), {"--resources", *options_.resources});
    }
    return argv;
}

int SimSpeaker::run(std::chrono::milliseconds timeout)
{
    start();
    const auto status = wait(timeout);
    if (!status) {
        stop(SIGKILL, k_stop_timeout);
        throw std::runtime_error("the speaker did not end in time\n" + diagnostics());
    }
    return *status;
}

void SimSpeaker::start()
{
    // process_ stays set after the child has ended, so this throws even once the first run is
    // over. That keeps everything in the run directory the output of a single run.
    if (process_) {
        throw std::logic_error("a simulated speaker runs only once");
    }
    process_ =
        std::make_unique<test::ChildProcess>(command_line(), test::output_appended_to(run_dir_ + "/console.log"));
}

bool SimSpeaker::running()
{
    return process_ && process_->running();
}

std::optional<int> SimSpeaker::wait(std::chrono::milliseconds timeout)
{
    if (!process_) {
        throw std::logic_error("the simulated speaker was not started");
    }
    return exit_status_after(*process_, timeout);
}

// An empty result means the speaker still ran at the deadline. Nothing stronger is sent then, so a
// caller that must see it gone has to follow up itself.
std::optional<int> SimSpeaker::stop(int signal, std::chrono::milliseconds timeout)
{
    if (!process_) {
        throw std::logic_error("the simulated speaker was not started");
    }
    process_->send_signal(signal);
    return exit_status_after(*process_, timeout);
}

void SimSpeaker::say(const std::vector<std::string>& lines)
{
    std::vector<std::string> argv{k_speaker_tools + "say", out_dir_};
    argv.insert(argv.end(), lines.begin(), lines.end());
    run_tool(argv);
}

void SimSpeaker::say_on_second_thread(const std::vector<std::string>& lines)
{
    std::vector<std::string> argv{k_speaker_tools + "say", "--second", out_dir_};
    argv.insert(argv.end(), lines.begin(), lines.end());
    run_tool(argv);
}

void SimSpeaker::press_key(const std::string& key, int hold)
{
    run_tool({k_speaker_tools + "press-key", out_dir_, key, "--hold", std::to_string(hold)});
}

// Only std::runtime_error and what derives from it gains the diagnostics here; other exceptions
// pass through unchanged.
void SimSpeaker::run_tool(const std::vector<std::string>& argv) const
{
    try {
        test::run_helper(argv, k_helper_timeout);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(error.what() + std::string("\n") + diagnostics());
    }
}

void SimSpeaker::set_tts_mode(const std::string& mode)
{
    // Renamed into place so the service never reads a half-written word.
    const std::string next = path("tts.mode.next");
    // The temporary name lies in the same directory as the final one, so the rename stays within
    // one file system and replaces the old file in one step.
    test::write_file(next, mode + "\n");
    std::filesystem::rename(next, path("tts.mode"));
}

std::string SimSpeaker::path(const std::string& relative) const
{
    return out_dir_ + "/" + relative;
}

std::vector<std::string> SimSpeaker::daemon_lines() const
{
    return complete_lines(path("daemon.log"));
}

std::vector<EngineJournalEntry> SimSpeaker::engine_journal() const
{
    return read_engine_journal(path("engine/engine.journal"));
}

std::vector<LedJournalEntry> SimSpeaker::led_journal() const
{
    return read_led_journal(path("journal/led.journal"));
}

std::vector<MediaJournalEntry> SimSpeaker::media_journal() const
{
    return read_media_journal(path("journal/mediaplayer.journal"));
}

std::vector<AppLogEntry> SimSpeaker::app_log() const
{
    return read_app_log(path("data/log_app.txt"));
}

std::optional<std::string> SimSpeaker::tmp_file(const std::string& name) const
{
    return test::read_file_if_present(path("tmp-out/" + name));
}

std::string SimSpeaker::diagnostics() const
{
    const auto console = complete_lines(run_dir_ + "/console.log");
    std::string text = "run directory " + run_dir_ + "; console output ends with:\n";
    // The size is compared first because the subtraction is unsigned and would wrap for a short
    // log. With 45 lines, first is 15 and the last 30 are shown; with 12 it is 0 and all are.
    const std::size_t first = console.size() > k_diagnostic_lines ? console.size() - k_diagnostic_lines : 0;
    for (std::size_t i = first; i < console.size(); ++i) {
        text += console[i] + "\n";
    }
    return text;
}

::testing::AssertionResult lines_in_order(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& expected)
{
    auto position = lines.begin();
    for (const std::string& wanted : expected) {
        position = std::find(position, lines.end(), wanted);
        if (position == lines.end()) {
            return ::testing::AssertionFailure() << "\"" << wanted << "\" is missing, or comes too early";
        }
        // Stepping past the match makes a repeated expectation need a line of its own: {"a", "a"}
        // is found in {"a", "b", "a"} at 0 and 2, but not in {"a", "b"}.
        ++position;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kuv::e2e

namespace kuv::e2e {
namespace {

struct ProcStat {
    pid_t ppid = 0;
    std::string comm;
};

std::optional<ProcStat> read_proc_stat(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) {
        return std::nullopt;
    }
    // The command name is in parentheses and may itself hold them.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    // For "42 (a) b) S 7", open is 3 and close is 8, so comm becomes "a) b" and the fields resume
    // at 10, past the parenthesis and the space, with state S and parent 7.
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    ProcStat stat;
    stat.comm = text.substr(open + 1, close - open - 1);
    rest >> state >> stat.ppid;
    return stat;
}

// Climbs from parent to parent and does not count pid as its own ancestor. For 900 under 850 under
// 800, the ancestor 800 is met on the second step. The climb gives up at pid 1, at a process that
// has gone, or after 64 steps, which keeps it finite even if pids are reused meanwhile.
bool descends_from(pid_t pid, pid_t ancestor)
{
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        const auto stat = read_proc_stat(pid);
        if (!stat) {
            return false;
        }
        if (stat->ppid == ancestor) {
            return true;
        }
        pid = stat->ppid;
    }
    return false;
}

}  // namespace

// The host pid of the speaker's init (speaker-init), from bwrap's info
// file.
std::optional<pid_t> SimSpeaker::init_pid() const
{
    const auto info = test::read_file_if_present(path("sandbox.json"));
    const std::string key = "\"child-pid\":";
    const auto at = info ? info->find(key) : std::string::npos;
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // std::stol skips leading blanks and stops at the first character that is not a digit, so
    // "child-pid": 4711, gives 4711 without the JSON being parsed.
    return static_cast<pid_t>(std::stol(info->substr(at + key.size())));
}

bool SimSpeaker::restart_media_player(std::chrono::milliseconds timeout)
{
    const auto times_ready = [this] {
        std::istringstream log(test::read_file_if_present(path("services.log")).value_or(""));
        int count = 0;
        for (std::string line; std::getline(log, line);) {
            count += line == "MediaPlayer_Service: ready" ? 1 : 0;
        }
        return count;
    };
    // Counted before the signal: a ready line written between the signal and a later count would
    // be taken for an old one, and the wait would run to its deadline.
    const int before = times_ready();
    const auto init = init_pid();
    if (!init || ::kill(*init, SIGHUP) != 0) {
        return false;
    }
    return test::eventually([&] { return times_ready() != before; }, timeout);
}

std::optional<pid_t> SimSpeaker::daemon_pid() const
{
    if (!process_) {
        return std::nullopt;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process directories have purely numeric names; this leaves out entries such as self and
        // meminfo, on which std::stol would throw.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(name));
        const auto stat = read_proc_stat(pid);
        // The name alone would also match daemons of speakers running in parallel; descent from
        // this launcher singles out ours. It is checked second because it reads another /proc file
        // for each step up.
        if (stat && stat->comm == "parlomat" && descends_from(pid, process_->pid())) {
            return pid;
        }
    }
    return std::nullopt;
}

}  // namespace kuv::e2e
