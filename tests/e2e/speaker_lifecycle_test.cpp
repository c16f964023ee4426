// The whole speaker started and stopped: the daemon in its sandbox with the
// stand-in engine, LED and media player services and speech service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/sim_speaker/sim_speaker.h"

namespace kuv::e2e {
namespace {

// Keeps only the entries of kind "call", in journal order, so that the result can be checked for
// the order of the engine's calls.
std::vector<std::string> engine_call_names(const std::vector<EngineJournalEntry>& journal)
{
    std::vector<std::string> names;
    for (const EngineJournalEntry& entry : journal) {
        if (entry.kind == "call") {
            names.push_back(entry.name);
        }
    }
    return names;
}

TEST(SpeakerLifecycle, TimedRunOfZeroStartsAndStopsTheEngineInOrderAndExitsZero)
{
    SpeakerOptions options;
    options.run_time = "0";
    // Two lines make two wake words, which the daemon is expected to count as 2 and list from
    // index 0.
    options.engine_files = {{"wakewords", "小乐小乐\nhey speaker"}};
    SimSpeaker speaker(options);

    // Returns with the daemon's exit status, so the run is over and both its output and the
    // engine's journal can be checked without waiting.
    EXPECT_EQ(speaker.run(), 0) << speaker.diagnostics();

    EXPECT_TRUE(lines_in_order(speaker.daemon_lines(),
                               {"key word, num: 2", "<0, 小乐小乐>", "<1, hey speaker>", daemon_lines::k_started,
                                daemon_lines::k_before_stop, daemon_lines::k_stopped, daemon_lines::k_terminated}))
        << speaker.diagnostics();
    // The engine's own record of the calls it received, set beside the daemon's lines above:
    // stop_service must come before terminate_system, the reverse of start-up.
    EXPECT_TRUE(lines_in_order(engine_call_names(speaker.engine_journal()),
                               {"init_system", "start_service", "stop_service", "terminate_system"}));
}

// With no run time in the options nothing but the signal ends this run, so each step before it has
// to be waited for.
TEST(SpeakerLifecycle, WithoutRunTimeIdlesHandlingKeysUntilSignalledThenStopsInOrder)
{
    SimSpeaker speaker;
    speaker.start();
    // The dimmed ring is the last step of start-up; the daemon then idles.
    ASSERT_TRUE(speaker.wait_for(&SimSpeaker::led_journal, [](const LedJournalEntry& entry) {
        return entry.type == 0 && entry.value == 1;
    })) << speaker.diagnostics();

    speaker.press_key("volup", 2);
    // Waited for before the signal is sent; otherwise the stop could overtake the key and the test
    // would not show that an idle daemon handles it.
    EXPECT_TRUE(speaker.wait_for(&SimSpeaker::daemon_lines, [](const std::string& line) {
        return line == "volumeUp Released";
    })) << speaker.diagnostics();

    // Status 0 means that the daemon took SIGTERM as a request to stop and exited by itself, which
    // the engine's calls below confirm.
    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();
    EXPECT_TRUE(lines_in_order(engine_call_names(speaker.engine_journal()),
                               {"start_service", "stop_service", "terminate_system"}));
}

}  // namespace
}  // namespace kuv::e2e
