// Stopping the daemon: SIGTERM (systemctl stop) and SIGINT run the same
// ordered shut-down as the end of a timed run, also when they come during
// start-up, and once shut-down has begun no dialog posts anything more. Other
// signals neither stop the daemon nor end it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

constexpr int k_led_listen = 2;

std::vector<std::string> engine_calls(const SimSpeaker& speaker)
{
    std::vector<std::string> names;
    for (const EngineJournalEntry& entry : speaker.engine_journal()) {
        if (entry.kind == "call") {
            names.push_back(entry.name);
        }
    }
    return names;
}

bool ring_ends_dimmed(const SimSpeaker& speaker)
{
    const std::vector<LedJournalEntry> journal = speaker.led_journal();
    return !journal.empty() && journal.back().type == k_led_mode && journal.back().value == k_led_dimmed;
}

class CleanStop : public testing::TestWithParam<int> {};

// The ring listens when the signal comes; shut-down dims it.
TEST_P(CleanStop, StopSignalRunsTheOrderedShutDownAndExitsZero)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));
    speaker.say({wakeup_line("d-1")});
    ASSERT_TRUE(speaker.wait_for(&SimSpeaker::led_journal, [](const LedJournalEntry& entry) {
        return entry.type == k_led_listen;
    })) << speaker.diagnostics();

    EXPECT_EQ(speaker.stop(GetParam()), 0) << speaker.diagnostics();

    EXPECT_TRUE(lines_in_order(speaker.daemon_lines(),
                               {daemon_lines::k_before_stop, daemon_lines::k_stopped, daemon_lines::k_terminated}))
        << speaker.diagnostics();
    EXPECT_TRUE(lines_in_order(engine_calls(speaker), {"start_service", "stop_service", "terminate_system"}));
    EXPECT_TRUE(ring_ends_dimmed(speaker)) << speaker.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& signal) {
                             return std::string(signal.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// start_service takes 5 s and the stop signal comes while it runs. Once it
// has returned the daemon goes straight to its shut-down: no settle, so
// neither start-up's volume record nor its dimmed ring.
TEST(ShutDown, AStopSignalDuringStartUpGoesStraightToTheShutDown)
{
    SpeakerOptions options;
    options.engine_files = {{"start_service.delay_ms", "5000"}};
    SimSpeaker speaker(std::move(options));
    speaker.start();
    ASSERT_TRUE(speaker.wait_for(&SimSpeaker::engine_journal, [](const EngineJournalEntry& entry) {
        return entry.kind == "call" && entry.name == "start_service";
    })) << speaker.diagnostics();

    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();

    EXPECT_TRUE(lines_in_order(speaker.daemon_lines(), {daemon_lines::k_started, daemon_lines::k_before_stop,
                                                        daemon_lines::k_stopped, daemon_lines::k_terminated}))
        << speaker.diagnostics();
    EXPECT_TRUE(lines_in_order(debug_messages(speaker), {daemon_lines::k_stopping_on_signal + "15"}));
    EXPECT_TRUE(speaker.media_journal().empty()) << "start-up's volume record was posted";
    std::vector<std::string> led_records;
    for (const LedJournalEntry& entry : speaker.led_journal()) {
        led_records.push_back(entry.raw);
    }
    EXPECT_EQ(led_records, (std::vector<std::string>{"0 9\n", "0 1\n"}));
}

// Signals that other programs may send by mistake, and SIGPIPE, which a
// reader of the daemon's output that goes away sends: the run loop takes
// SIGHUP, SIGUSR1 and SIGUSR2 with a line each, the others are ignored, and
// the daemon goes on answering until it is stopped.
TEST(StraySignals, NeitherEndTheDaemonNorStopIt)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));
    const auto pid = speaker.daemon_pid();
    ASSERT_TRUE(pid) << speaker.diagnostics();
    for (const int signal : {SIGPIPE, SIGALRM, SIGHUP, SIGUSR1, SIGUSR2}) {
        ASSERT_EQ(kill(*pid, signal), 0) << signal;
    }
    EXPECT_TRUE(messages_in_order(speaker, {daemon_lines::k_ignoring_signal + std::to_string(SIGHUP)}));
    EXPECT_TRUE(messages_in_order(speaker, {daemon_lines::k_ignoring_signal + std::to_string(SIGUSR1)}));
    EXPECT_TRUE(messages_in_order(speaker, {daemon_lines::k_ignoring_signal + std::to_string(SIGUSR2)}));

    const auto dialog = answer_dialog(speaker, "after", R"({"serviceType":"chat","answer":{"content":"你好"}})");
    ASSERT_TRUE(dialog) << speaker.diagnostics();
    EXPECT_TRUE(speaks(dialog->messages, "你好"));
    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();
    EXPECT_TRUE(lines_in_order(speaker.daemon_lines(),
                               {daemon_lines::k_before_stop, daemon_lines::k_stopped, daemon_lines::k_terminated}))
        << speaker.diagnostics();
    EXPECT_TRUE(ring_ends_dimmed(speaker)) << speaker.diagnostics();
}

// An engine that installs its own SIGALRM handler keeps it. The alarm goes
// to the main thread, whose wait for a stop signal the handler interrupts:
// that is not the end of the run, which goes on until the stop.
TEST(StraySignals, AnAlarmReachesTheEnginesOwnHandler)
{
    SpeakerOptions options;
    options.engine_files = {{"sigalrm_handler", "1"}};
    SimSpeaker speaker(std::move(options));
    ASSERT_TRUE(start_settled(speaker));
    const auto pid = speaker.daemon_pid();
    ASSERT_TRUE(pid) << speaker.diagnostics();
    ASSERT_EQ(syscall(SYS_tgkill, *pid, *pid, SIGALRM), 0);
    const auto dialog = answer_dialog(speaker, "after", R"({"serviceType":"chat","answer":{"content":"你好"}})");
    ASSERT_TRUE(dialog) << speaker.diagnostics();

    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();
    const auto stopped = speaker.wait_for(&SimSpeaker::engine_journal, [](const EngineJournalEntry& entry) {
        return entry.kind == "call" && entry.name == "stop_service";
    });
    ASSERT_TRUE(stopped) << speaker.diagnostics();
    EXPECT_EQ(stopped->field("alarms"), "1");
}

// The answer is still being synthesised (the speech service takes 4 s) when
// the run time of 0 ends, 4 s after the start: it is posted before the
// dimmed ring, never after it.
TEST(ShutDown, AnAnswerInFlightWhenTheRunTimeEndsIsPostedBeforeTheDimmedRing)
{
    SpeakerOptions options;
    options.run_time = "0";
    options.tts_mode = "slow=4000";
    options.scenario = wakeup_line("late", 1000) + "\n" + event_line("late", "VAD VAD_END") + "\n" +
                       semantics_line("late", R"({"serviceType":"chat","answer":{"content":"你好"}})") + "\n";
    SimSpeaker speaker(options);

    EXPECT_EQ(speaker.run(), 0) << speaker.diagnostics();

    const long answered = line_index(speaker, daemon_lines::k_speaking + "你好");
    ASSERT_GE(answered, 0) << "the answer did not begin before the shut-down\n" << speaker.diagnostics();
    const long shut_down = line_index(speaker, daemon_lines::k_before_stop);
    EXPECT_LT(answered, shut_down);
    const long posted = line_index(speaker, daemon_lines::k_played);
    if (posted >= 0) {
        EXPECT_LT(posted, shut_down) << speaker.diagnostics();
    }
    EXPECT_TRUE(ring_ends_dimmed(speaker)) << speaker.diagnostics();
}

// The first SIGTERM waits for an answer that is being synthesised; a second
// one does not wait.
TEST(ShutDown, ASecondSignalDuringShutDownEndsTheDaemonAtOnce)
{
    SpeakerOptions options;
    options.tts_mode = "slow=10000";
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));
    speaker.say({wakeup_line("d-1"), event_line("d-1", "VAD VAD_END"),
                 semantics_line("d-1", R"({"serviceType":"chat","answer":{"content":"你好"}})")});
    ASSERT_TRUE(speaker.wait_for(&SimSpeaker::daemon_lines, [](const std::string& line) {
        return line.find(daemon_lines::k_speaking + "你好") != std::string::npos;
    })) << speaker.diagnostics();

    EXPECT_FALSE(speaker.stop(SIGTERM, std::chrono::milliseconds(0)));
    ASSERT_TRUE(speaker.wait_for(&SimSpeaker::daemon_lines, [](const std::string& line) {
        return line.find(daemon_lines::k_stopping_on_signal) != std::string::npos;
    })) << speaker.diagnostics();
    EXPECT_EQ(speaker.stop(SIGTERM), 128 + SIGTERM) << speaker.diagnostics();
    EXPECT_LT(line_index(speaker, daemon_lines::k_before_stop), 0) << speaker.diagnostics();
}

}  // namespace
}  // namespace kuv::e2e
