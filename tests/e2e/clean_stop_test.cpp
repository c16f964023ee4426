// Stopping the daemon: SIGTERM (systemctl stop) and SIGINT run the same
// ordered shut-down as the end of a timed run, and once shut-down has begun
// no dialog posts anything more.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "dialog_driver.h"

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

// Where in the daemon's output the first line containing `part` is; -1 when
// there is none.
long line_index(const SimSpeaker& speaker, const std::string& part)
{
    const std::vector<std::string> lines = speaker.daemon_lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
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

    EXPECT_TRUE(lines_in_order(speaker.daemon_lines(), {"before stop service", "stop service", "terminate system"}))
        << speaker.diagnostics();
    EXPECT_TRUE(lines_in_order(engine_calls(speaker), {"start_service", "stop_service", "terminate_system"}));
    EXPECT_TRUE(ring_ends_dimmed(speaker)) << speaker.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& signal) {
                             return std::string(signal.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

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

    const long answered = line_index(speaker, "play_audio Enter. tts_text: 你好");
    ASSERT_GE(answered, 0) << "the answer did not begin before the shut-down\n" << speaker.diagnostics();
    const long shut_down = line_index(speaker, "before stop service");
    EXPECT_LT(answered, shut_down);
    const long posted = line_index(speaker, "play_audio Exit");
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
        return line.find("play_audio Enter. tts_text: 你好") != std::string::npos;
    })) << speaker.diagnostics();

    EXPECT_FALSE(speaker.stop(SIGTERM, std::chrono::milliseconds(0)));
    ASSERT_TRUE(speaker.wait_for(&SimSpeaker::daemon_lines, [](const std::string& line) {
        return line.find("stopping on signal") != std::string::npos;
    })) << speaker.diagnostics();
    EXPECT_EQ(speaker.stop(SIGTERM), 128 + SIGTERM) << speaker.diagnostics();
    EXPECT_LT(line_index(speaker, "before stop service"), 0) << speaker.diagnostics();
}

}  // namespace
}  // namespace kuv::e2e
