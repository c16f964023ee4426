// The 12-second listening session through the real daemon: a dialog without
// a semantic result ends with a default prompt, and a new wake-up starts the
// 12 seconds again. Times are only bounded from below, where a timer never
// fires early; which wake-up a time-out counts from is read from the order of
// the daemon's messages, never from an upper bound a busy machine could pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

constexpr std::chrono::milliseconds k_timeout_wait{30000};

double seconds_between(std::uint64_t from_ns, std::uint64_t to_ns)
{
    return static_cast<double>(to_ns - from_ns) / 1e9;
}

// The first record after `after_ns` that is not a wake-up's.
std::optional<MediaJournalEntry> wait_for_prompt_after(SimSpeaker& speaker, std::uint64_t after_ns)
{
    return speaker.wait_for(
        &SimSpeaker::media_journal,
        [after_ns](const MediaJournalEntry& entry) { return entry.mono_ns > after_ns && entry.op != op::wakeup; },
        k_timeout_wait);
}

bool is_timeout_prompt(const MediaJournalEntry& entry)
{
    return entry.op == op::play && is_default_prompt(entry.tts) && entry.content.empty();
}

TEST(DialogSession, WithoutAResultTheSessionEndsWithADefaultPromptAndTheDialogIsClosed)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));

    speaker.say({wakeup_line("quiet"), event_line("quiet", "VAD VAD_END")});
    const auto wakeup = wait_for_callback(speaker, "quiet");
    const auto speech_end = wait_for_callback(speaker, "quiet", k_vad);
    ASSERT_TRUE(wakeup && speech_end) << speaker.diagnostics();
    const auto prompt = wait_for_prompt_after(speaker, wakeup->mono_ns);
    ASSERT_TRUE(prompt) << speaker.diagnostics();

    EXPECT_TRUE(is_timeout_prompt(*prompt)) << prompt->raw;
    EXPECT_TRUE(decodes_as_mp3(*prompt)) << prompt->speech;
    EXPECT_GT(seconds_between(wakeup->mono_ns, prompt->mono_ns), 11.0);
    EXPECT_TRUE(ring_pattern_after(speaker, speech_end->mono_ns, k_led_speaking));
    // The end of speech ended listening once already; this is the time-out's.
    EXPECT_TRUE(speaker.wait_for(&SimSpeaker::engine_journal, [&](const EngineJournalEntry& entry) {
        return entry.name == "set_unwakeup_status" && seconds_between(wakeup->mono_ns, entry.mono_ns) > 11.0;
    })) << "the engine was not told to stop listening at the time-out";

    // A late result of the closed dialog is dropped: the next wake-up's
    // record is the first the player gets after the prompt.
    speaker.say({semantics_line("quiet", R"({"serviceType":"chat","answer":{"content":"太晚了"}})", 0),
                 wakeup_line("marker", 300)});
    const auto late_result = wait_for_callback(speaker, "quiet", k_semantics);
    ASSERT_TRUE(late_result) << speaker.diagnostics();
    const auto after_prompt = wait_for_record_after(speaker, prompt->mono_ns);
    ASSERT_TRUE(after_prompt) << speaker.diagnostics();
    EXPECT_EQ(after_prompt->op, op::wakeup);
    EXPECT_TRUE(messages_in_order(
        speaker, {daemon_lines::k_session_timed_out,
                  daemon_lines::k_net_event_message + "quiet type=4 rc=0 Msg="
                                                      R"({"serviceType":"chat","answer":{"content":"太晚了"}})",
                  daemon_lines::k_old_dialog_dropped}));
}

TEST(DialogSession, ASecondWakeUpFiveSecondsLaterRestartsTheTwelveSeconds)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));

    speaker.say({wakeup_line("first"), wakeup_line("second", 5000), event_line("first", "VAD VAD_END")});
    const auto first = wait_for_callback(speaker, "first");
    const auto second = wait_for_callback(speaker, "second");
    ASSERT_TRUE(first && second) << speaker.diagnostics();
    const auto prompt = wait_for_prompt_after(speaker, first->mono_ns);
    ASSERT_TRUE(prompt) << speaker.diagnostics();

    EXPECT_TRUE(is_timeout_prompt(*prompt)) << prompt->raw;
    EXPECT_GT(seconds_between(first->mono_ns, prompt->mono_ns), 15.0);
    EXPECT_GT(seconds_between(second->mono_ns, prompt->mono_ns), 11.0);
    // The first dialog's end of speech came after the second wake-up took
    // over: dropped, so the first call to end listening is the time-out's.
    const auto first_unwakeup = speaker.wait_for(&SimSpeaker::engine_journal, [&](const EngineJournalEntry& entry) {
        return entry.mono_ns > second->mono_ns && entry.name == "set_unwakeup_status";
    });
    ASSERT_TRUE(first_unwakeup);
    EXPECT_GT(seconds_between(second->mono_ns, first_unwakeup->mono_ns), 11.0);
    EXPECT_TRUE(messages_in_order(
        speaker, {daemon_lines::k_wakeup_message + "second key word=小酷小酷 angle=90", daemon_lines::k_timer_cancelled,
                  daemon_lines::k_net_event_message + "first type=3 rc=2 Msg=", daemon_lines::k_old_dialog_dropped,
                  daemon_lines::k_session_timed_out}));
}

// A wake-up without a dialog id is ignored: the ring and the player hear
// nothing of it, the open dialog stays the current one, and its time-out
// still comes 12 s after its own wake-up rather than after the empty one.
// The open dialog's angle of -0.5 reaches the ring as 0.
TEST(DialogSession, AWakeUpWithAnEmptyDialogIdChangesNothingAndTheArmedTimeOutStays)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));

    speaker.say({"0 wakeup armed 小酷小酷 -0.5", "5000 wakeup \"\" 小酷小酷 200", event_line("armed", "VAD VAD_END")});
    const auto armed = wait_for_callback(speaker, "armed");
    const auto empty = wait_for_callback(speaker, "");
    const auto speech_end = wait_for_callback(speaker, "armed", k_vad);
    ASSERT_TRUE(armed && empty && speech_end) << speaker.diagnostics();
    // The end of speech is the open dialog's, so it is taken.
    EXPECT_TRUE(ring_pattern_after(speaker, speech_end->mono_ns, k_led_thinking));
    const auto prompt = wait_for_prompt_after(speaker, armed->mono_ns);
    ASSERT_TRUE(prompt) << speaker.diagnostics();

    EXPECT_TRUE(is_timeout_prompt(*prompt)) << prompt->raw;
    EXPECT_GT(seconds_between(armed->mono_ns, prompt->mono_ns), 11.0);
    // Re-arming would have aborted the armed wait, which says so.
    const auto empty_to_timeout = messages_between(
        speaker, daemon_lines::k_wakeup_message + " key word=小酷小酷 angle=200", daemon_lines::k_session_timed_out);
    ASSERT_TRUE(empty_to_timeout) << speaker.diagnostics();
    EXPECT_THAT(*empty_to_timeout, testing::Not(testing::Contains(daemon_lines::k_timer_cancelled)))
        << "the empty wake-up restarted the time-out";
    std::vector<int> angles;
    for (const LedJournalEntry& entry : speaker.led_journal()) {
        if (entry.mono_ns > armed->mono_ns && entry.type == k_led_listen) {
            angles.push_back(entry.value.value_or(-1));
        }
    }
    EXPECT_EQ(angles, std::vector<int>{0});
    std::vector<std::string> wakeup_records;
    for (const MediaJournalEntry& entry : speaker.media_journal()) {
        if (entry.mono_ns > armed->mono_ns && entry.op == op::wakeup) {
            wakeup_records.push_back(entry.tts);
        }
    }
    EXPECT_EQ(wakeup_records.size(), 1U) << "the empty wake-up reached the player";
    EXPECT_TRUE(messages_in_order(
        speaker, {daemon_lines::k_wakeup_message + " key word=小酷小酷 angle=200",
                  daemon_lines::k_net_event_message + "armed type=3 rc=2 Msg=", daemon_lines::k_session_timed_out}));
}

}  // namespace
}  // namespace kuv::e2e
