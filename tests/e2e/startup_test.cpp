// Start-up and shut-down of the real daemon: its command line, the engine's
// result codes as exit statuses, the channels' start-up records, and the
// crash handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/daemon_lines.h"
#include "tests/support/files.h"
#include "tests/support/sim_speaker/dialog_driver.h"
#include "tests/support/sim_speaker/sim_speaker.h"

namespace kuv::e2e {
namespace {

using testing::HasSubstr;

bool has_call(const std::vector<EngineJournalEntry>& journal, const std::string& name)
{
    for (const auto& entry : journal) {
        if (entry.kind == "call" && entry.name == name) {
            return true;
        }
    }
    return false;
}

// The daemon run directly, for the paths that end before the engine is
// initialised and so touch nothing of the device.
struct DirectRun {
    int status = -1;
    std::string output;
};

DirectRun run_daemon_directly(const std::vector<std::string>& args)
{
    // A directory of its own: the same test of another tree or checkout may
    // run at the same time.
    const std::string dir = test::make_temp_dir(testing::TempDir() + "direct-");
    const std::string output = dir + "/output.txt";
    std::vector<std::string> argv{build_setting(PARLOMAT_BINARY_DIR, "daemon")};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess daemon(argv, test::output_appended_to(output));
    const auto status = daemon.wait_for(std::chrono::seconds(20));
    DirectRun run{status ? test::exit_status_of(*status) : -1, test::read_file(output)};
    std::filesystem::remove_all(dir);
    return run;
}

TEST(Startup, TooFewArgumentsPrintUsageAndFail)
{
    const std::string program = build_setting(PARLOMAT_BINARY_DIR, "daemon");
    const std::string usage = "usage: " + program +
                              ", config_path [dir_path] resource_path [dir_path] serial_num [int] "
                              "runtime(sec) [angle] [ch num]\n";
    const std::string engine_dir = test::make_temp_dir(testing::TempDir() + "never-initialised-");
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {engine_dir}, {engine_dir, "/res"}}) {
        const DirectRun run = run_daemon_directly(args);
        EXPECT_EQ(run.status, 1) << args.size() << " arguments";
        EXPECT_EQ(run.output, usage);
    }
    EXPECT_FALSE(std::filesystem::exists(engine_dir + "/engine.journal"));
    std::filesystem::remove_all(engine_dir);
}

TEST(Startup, ArgumentsTheEngineCannotTakeAreRefusedBeforeItStarts)
{
    const std::string engine_dir = test::make_temp_dir(testing::TempDir() + "refused-");
    const std::string long_path = engine_dir + "/" + std::string(128, 'x');
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    for (const Case& c :
         {Case{{long_path, "/res", "1"}, "config_path"}, Case{{engine_dir, "/res", "abc"}, "serial_num"},
          Case{{engine_dir, "/res", "99999999999"}, "serial_num"}}) {
        const DirectRun run = run_daemon_directly(c.args);
        EXPECT_EQ(run.status, 2) << c.named;
        EXPECT_THAT(run.output, HasSubstr(c.named));
    }
    EXPECT_FALSE(std::filesystem::exists(engine_dir + "/engine.journal"));
    std::filesystem::remove_all(engine_dir);
}

TEST(Startup, EngineResultCodesBecomeTheExitStatus)
{
    struct Case {
        const char* file;
        int code;
        const char* message;
        int status;    // a code whose low byte is zero still fails
        bool stopped;  // whether shut-down ran stop_service
    };
    for (const Case& c : {Case{"init_system.rc", 3, "failed init system, 3", 3, false},
                          Case{"init_system.rc", 256, "failed init system, 256", 1, false},
                          Case{"start_service.rc", 4, "Start service failed: 4", 4, false},
                          Case{"start_service.rc", 512, "Start service failed: 512", 1, false},
                          Case{"stop_service.rc", 5, "Stop service failed: 5", 5, true},
                          Case{"stop_service.rc", 256, "Stop service failed: 256", 1, true}}) {
        SpeakerOptions options;
        options.run_time = "0";
        options.engine_files = {{c.file, std::to_string(c.code)}};
        SimSpeaker speaker(std::move(options));
        EXPECT_EQ(speaker.run(), c.status) << c.file << " " << c.code << speaker.diagnostics();
        EXPECT_THAT(test::read_file(speaker.path("daemon.log")), HasSubstr(c.message));
        EXPECT_EQ(has_call(speaker.engine_journal(), "stop_service"), c.stopped) << c.file;
        if (c.stopped) {
            EXPECT_TRUE(lines_in_order(speaker.daemon_lines(),
                                       {c.message, daemon_lines::k_stopped, daemon_lines::k_terminated}));
        }
    }
}

// Without a key device the daemon cannot run: it says so, and why, and exits
// with -1, whose status is 255.
TEST(Startup, MissingKeyDeviceEndsTheDaemon)
{
    SpeakerOptions options;
    options.with_key_device = false;
    options.run_time = "0";
    SimSpeaker speaker(std::move(options));
    ASSERT_EQ(speaker.run(), 255) << speaker.diagnostics();
    EXPECT_TRUE(
        lines_in_order(debug_messages(speaker), {"main open /dev/input/event0 failed: No such file or directory"}));
    EXPECT_TRUE(lines_in_order(speaker.daemon_lines(), {"Failed to open input device /dev/input/event0"}));
    EXPECT_FALSE(has_call(speaker.engine_journal(), "start_service"));
}

// Without the two services the daemon says it found neither mailbox and
// still runs its course.
TEST(Startup, MissingServicesAreReportedAndTheDaemonCarriesOn)
{
    SpeakerOptions options;
    options.with_media_player = false;
    options.with_led = false;
    options.run_time = "0";
    SimSpeaker speaker(std::move(options));
    ASSERT_EQ(speaker.run(), 0) << speaker.diagnostics();
    EXPECT_TRUE(
        lines_in_order(speaker.daemon_lines(),
                       {"failed to get shared memory id of mediaplayer", "failed to get shared memory id of LED",
                        daemon_lines::k_started, daemon_lines::k_stopped, daemon_lines::k_terminated}));
}

TEST(Startup, SerialNumberReachesTheEngineAsTextAndAsItsNumber)
{
    SpeakerOptions options;
    options.run_time = "0";
    options.serial = "0012";
    SimSpeaker speaker(std::move(options));
    ASSERT_EQ(speaker.run(), 0) << speaker.diagnostics();
    const auto journal = speaker.engine_journal();
    ASSERT_FALSE(journal.empty());
    const EngineJournalEntry& init = journal.front();
    EXPECT_EQ(init.name, "init_system");
    EXPECT_EQ(init.field("serial_num"), "0012");
    EXPECT_EQ(init.field("contexts"), "12,12,12");
    EXPECT_EQ(init.field("reserved_null"), "1");
    EXPECT_EQ(init.field("callbacks"), "111");
    EXPECT_EQ(init.field("wakeup_threshold"), "0.45");
}

// The start-up volume record ends start-up; stop_service is the first call
// of shut-down after the run loop.
double idle_seconds(SimSpeaker& speaker)
{
    const auto media = speaker.media_journal();
    const auto journal = speaker.engine_journal();
    const auto stop = std::find_if(journal.begin(), journal.end(),
                                   [](const EngineJournalEntry& e) { return e.name == "stop_service"; });
    EXPECT_FALSE(media.empty());
    EXPECT_NE(stop, journal.end());
    if (media.empty() || stop == journal.end()) {
        return -1;
    }
    // The player stamps its record when it reads it, which may come after
    // the engine was stopped when no idle step came between them.
    return (static_cast<double>(stop->mono_ns) - static_cast<double>(media.front().mono_ns)) / 1e9;
}

// How many idle steps a run time makes is the command line's unit test
// (TheRunTimeIdlesInWholeStepsOfTwoSeconds); here the daemon goes through
// start-up and shut-down for each, and a one-second run idles one whole
// step. Only a lower bound: a busy machine can make the idle longer, never
// shorter.
TEST(Startup, RunTimesThatReadAsNothingGoStraightToShutDown)
{
    for (const char* run_time : {"0", "-5", "abc"}) {
        SpeakerOptions options;
        options.run_time.emplace(run_time);
        SimSpeaker speaker(std::move(options));
        ASSERT_EQ(speaker.run(), 0) << run_time << speaker.diagnostics();
        EXPECT_TRUE(lines_in_order(speaker.daemon_lines(),
                                   {daemon_lines::k_started, daemon_lines::k_before_stop, daemon_lines::k_stopped}))
            << run_time;
    }
    SpeakerOptions one_second;
    one_second.run_time = "1";
    SimSpeaker speaker(std::move(one_second));
    ASSERT_EQ(speaker.run(), 0) << speaker.diagnostics();
    // One two-second step, measured between records stamped by other
    // processes.
    EXPECT_GT(idle_seconds(speaker), 1.5);
}

// The longest run time the command line takes is a run for ever in practice:
// the daemon idles until it is stopped, rather than going to shut-down at
// once (or, in the sanitizer build, dying of an overflow).
TEST(Startup, TheLongestRunTimeRunsUntilTheStopSignal)
{
    SpeakerOptions options;
    options.run_time = "2147483647";
    SimSpeaker speaker(std::move(options));
    speaker.start();
    // The dimmed ring is the last post before the timed run begins.
    ASSERT_TRUE(speaker.wait_for(&SimSpeaker::led_journal, [](const LedJournalEntry& entry) {
        return entry.type == 0 && entry.value == 1;
    })) << speaker.diagnostics();

    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();
    EXPECT_TRUE(lines_in_order(debug_messages(speaker), {daemon_lines::k_stopping_on_signal + "15"}))
        << speaker.diagnostics();
}

TEST(Startup, TimedRunPostsTheStartUpAndShutDownRecords)
{
    SpeakerOptions options;
    // Long enough that the two dimmed records do not come as one signal.
    options.run_time = "2";
    SimSpeaker speaker(std::move(options));
    ASSERT_EQ(speaker.run(), 0) << speaker.diagnostics();

    std::vector<std::string> led_records;
    for (const auto& entry : speaker.led_journal()) {
        led_records.push_back(entry.raw);
    }
    EXPECT_EQ(led_records, (std::vector<std::string>{"0 9\n", "0 1\n", "0 1\n"}));
    const auto media = speaker.media_journal();
    ASSERT_EQ(media.size(), 1U);
    EXPECT_EQ(media[0].raw, "7   90 ");
    // The blue circle is lit before the engine starts, the volume sent once it
    // has started.
    EXPECT_TRUE(lines_in_order(speaker.daemon_lines(), {daemon_lines::k_started, daemon_lines::k_before_stop,
                                                        daemon_lines::k_stopped, daemon_lines::k_terminated}));
    const auto lines = speaker.daemon_lines();
    const auto position = [&lines](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&text](const std::string& line) { return line.find(text) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(position(daemon_lines::k_led_post + "0 9"), position(daemon_lines::k_started));
    EXPECT_GT(position(daemon_lines::k_player_post + "7   90 "), position(daemon_lines::k_started));
}

TEST(Startup, CrashPrintsAResolvedStackTraceAndDiesBySegv)
{
    SimSpeaker speaker;
    speaker.start();
    ASSERT_TRUE(speaker.wait_for(&SimSpeaker::daemon_lines, [](const std::string& line) {
        return line == daemon_lines::k_started;
    })) << speaker.diagnostics();
    const auto pid = speaker.daemon_pid();
    ASSERT_TRUE(pid) << speaker.diagnostics();
    ASSERT_EQ(kill(*pid, SIGSEGV), 0);

    EXPECT_EQ(speaker.wait(std::chrono::seconds(60)), 128 + SIGSEGV) << speaker.diagnostics();
    const std::string log = test::read_file(speaker.path("daemon.log"));
    // The handler's own frame, named: addresses were resolved to functions.
    EXPECT_THAT(log, HasSubstr("parlomat_signal_handler")) << speaker.diagnostics();
    EXPECT_THAT(log, testing::ContainsRegex(" 0# ")) << speaker.diagnostics();
}

}  // namespace
}  // namespace kuv::e2e
