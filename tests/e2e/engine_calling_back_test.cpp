// An engine that calls back from inside set_unwakeup_status: on the calling
// thread, or under a lock of its own that the call takes too. The daemon ends
// the engine's listening at the end of speech, on the engine's thread, and at
// the session time-out, on the timer thread; every dialog after either is
// still answered, and the shut-down ends with 0.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>

#include "tests/support/daemon_lines.h"
#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

constexpr int k_engine_error = 2;
constexpr std::chrono::milliseconds k_listening_end_wait{30000};
constexpr const char* k_greeting_result = R"({"serviceType":"chat","answer":{"content":"你好"}})";

class EngineCallingBack : public testing::TestWithParam<const char*> {};

TEST_P(EngineCallingBack, DialogsAreAnsweredAfterEachEndOfListeningAndTheShutDownEndsWithZero)
{
    SpeakerOptions options;
    options.engine_files = {{"set_unwakeup_status.mode", GetParam()}};
    SimSpeaker speaker(std::move(options));
    ASSERT_TRUE(start_settled(speaker));

    const auto spoken = answer_dialog(speaker, "spoken", k_greeting_result);
    ASSERT_TRUE(spoken) << "no answer after the end of speech\n" << speaker.diagnostics();
    EXPECT_TRUE(speaks(spoken->messages, "你好"));

    speaker.say({wakeup_line("quiet")});
    const auto reported = speaker.wait_for(
        &SimSpeaker::engine_journal,
        [](const EngineJournalEntry& entry) {
            return entry.name == "net_event" && entry.field("id") == "quiet" &&
                   entry.field("type") == std::to_string(k_engine_error);
        },
        k_listening_end_wait);
    ASSERT_TRUE(reported) << "the time-out never ended listening\n" << speaker.diagnostics();

    const auto after = answer_dialog(speaker, "after", k_greeting_result);
    ASSERT_TRUE(after) << "no answer after the time-out\n" << speaker.diagnostics();
    EXPECT_TRUE(speaks(after->messages, "你好"));

    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();
    EXPECT_TRUE(lines_in_order(speaker.daemon_lines(),
                               {daemon_lines::k_before_stop, daemon_lines::k_stopped, daemon_lines::k_terminated}))
        << speaker.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Behaviours, EngineCallingBack, testing::Values("report_error", "callback_lock"),
                         [](const testing::TestParamInfo<const char*>& mode) { return std::string(mode.param); });

}  // namespace
}  // namespace kuv::e2e
