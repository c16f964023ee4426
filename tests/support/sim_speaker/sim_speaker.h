// A simulated speaker for end-to-end tests: the daemon with the stand-in
// engine, services and speech service, run by sim/speaker/simspeaker in a
// sandbox of its own, so tests may run in parallel.
//
// Not thread-safe: one test thread drives one speaker.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/sim_speaker/journals.h"

namespace kuv::e2e {

struct SpeakerOptions {
    // Lines of the engine's scenario file; none when empty.
    std::string scenario;
    // Files of the engine's configuration directory: name and content, e.g.
    // {"wakewords", "小酷小酷\nhello kuv"} or {"start_service.rc", "7"}.
    std::vector<std::pair<std::string, std::string>> engine_files;
    // The daemon's run time argument as written on its command line; the
    // daemon runs until it is stopped when there is none.
    std::optional<std::string> run_time;
    std::string serial = "0001";
    // The speech service's mode word, kept in a file the test may rewrite.
    std::optional<std::string> tts_mode;
    bool with_media_player = true;
    bool with_led = true;
    bool with_tts = true;
    // Without it /dev/input/event0 does not exist.
    bool with_key_device = true;
    // Names of directories made in the speaker's /tmp before the daemon
    // starts, e.g. "tts_file.mp3": a path taken by another program.
    std::vector<std::string> tmp_directories;
    // Arguments after the run time.
    std::vector<std::string> extra_daemon_args;
    // Variables set for the daemon alone, as a service manager sets them:
    // {"WATCHDOG_USEC", "2000000"}.
    std::vector<std::pair<std::string, std::string>> daemon_environment;
    // A bound datagram socket of the test's (test::NotifyListener), named to
    // the daemon in NOTIFY_SOCKET.
    std::optional<std::string> notify_socket;
    // The bound of the daemon's speech cache, in the run's cache/speech/;
    // 0 is no cache.
    std::uint64_t speech_cache_bytes = 0;
    // The text of /etc/parlomat/parlomat.conf; without it and without
    // drop-ins the daemon finds no settings.
    std::optional<std::string> settings;
    // Files of /etc/parlomat/parlomat.conf.d: name and text.
    std::vector<std::pair<std::string, std::string>> settings_drop_ins;
    // A directory of the test's to be /var/lib/parlomat, so that a later
    // speaker finds what this one kept; with settings and without it, a
    // fresh one.
    std::optional<std::string> state_dir;
    // The prompt directory, in place of the build's.
    std::optional<std::string> resources;
};

// How often a waiting test reads the run's files: each read parses a whole
// journal or log.
inline constexpr std::chrono::milliseconds k_read_pace{20};

class SimSpeaker {
public:
    static constexpr std::chrono::milliseconds k_default_wait{20000};

    // Prepares a fresh run directory under the test's temporary directory.
    // It is removed at the end unless the test failed.
    explicit SimSpeaker(SpeakerOptions options = {});
    SimSpeaker(const SimSpeaker&) = delete;
    SimSpeaker& operator=(const SimSpeaker&) = delete;
    ~SimSpeaker();

    // Runs the speaker to its end and returns its exit status (the daemon's,
    // 128+N for a signal N, 125 when the speaker could not be set up).
    int run(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Starts the speaker in the background.
    void start();
    bool running();
    // Waits for the speaker to end by itself; its exit status, or nothing
    // when it still ran at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout = k_default_wait);
    // Sends `signal` (passed on to the daemon) and waits for the end.
    std::optional<int> stop(int signal = SIGTERM, std::chrono::milliseconds timeout = k_default_wait);

    // The daemon's process id as the test sees it (the sandbox has a pid
    // namespace of its own), for signals the speaker does not pass on;
    // nothing when no daemon of this speaker runs.
    std::optional<pid_t> daemon_pid() const;

    // Stops the media player stand-in and starts it again, as a service
    // manager restarts a crashed service: a new process with a new mailbox.
    // True once the new one is ready.
    bool restart_media_player(std::chrono::milliseconds timeout = k_default_wait);

    // Scenario lines delivered live through the engine's pipe.
    void say(const std::vector<std::string>& lines);
    // The same through the engine's second pipe, whose thread delivers them
    // while a callback of the first pipe's still runs.
    void say_on_second_thread(const std::vector<std::string>& lines);
    // "volup", "voldown", "micmute" or a decimal key code, with `hold`
    // auto-repeats between press and release.
    void press_key(const std::string& key, int hold = 0);
    // Replaces the speech service's mode for the following requests.
    void set_tts_mode(const std::string& mode);

    // The output directory and paths inside it ("journal/led.journal").
    const std::string& out_dir() const { return out_dir_; }
    std::string path(const std::string& relative) const;

    // What the run has written so far, complete lines only.
    std::vector<std::string> daemon_lines() const;
    std::vector<EngineJournalEntry> engine_journal() const;
    std::vector<LedJournalEntry> led_journal() const;
    std::vector<MediaJournalEntry> media_journal() const;
    std::vector<AppLogEntry> app_log() const;
    // A file the daemon left in its /tmp ("tts_file.mp3", "client_id").
    std::optional<std::string> tmp_file(const std::string& name) const;

    // Polls one of the readers above, e.g. &SimSpeaker::led_journal, until
    // one of its entries satisfies `matches`; that entry, or nothing when
    // the deadline passed or the speaker ended without writing it.
    template <class Entry, class Predicate>
    std::optional<Entry> wait_for(std::vector<Entry> (SimSpeaker::*read)() const, Predicate matches,
                                  std::chrono::milliseconds timeout = k_default_wait);

    // Where the run's files are and how its console output ended, for
    // failure messages.
    std::string diagnostics() const;

private:
    std::vector<std::string> command_line() const;
    std::optional<pid_t> init_pid() const;
    // A helper from sim/speaker; a failure carries the run's diagnostics.
    void run_tool(const std::vector<std::string>& argv) const;

    SpeakerOptions options_;
    std::string run_dir_;
    std::string out_dir_;
    std::unique_ptr<test::ChildProcess> process_;
};

template <class Entry, class Predicate>
std::optional<Entry> SimSpeaker::wait_for(std::vector<Entry> (SimSpeaker::*read)() const, Predicate matches,
                                          std::chrono::milliseconds timeout)
{
    return test::eventually_while(
        [&]() -> std::optional<Entry> {
            for (Entry& entry : (this->*read)()) {
                if (matches(entry)) {
                    return std::move(entry);
                }
            }
            return std::nullopt;
        },
        [this] { return running(); }, timeout, k_read_pace);
}

// Whether `expected` occur in `lines` in this order, other lines allowed
// before, between and after them; the failure names the first one missing.
::testing::AssertionResult lines_in_order(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& expected);

using test::build_setting;

}  // namespace kuv::e2e
