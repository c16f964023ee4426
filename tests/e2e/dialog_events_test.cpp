// The engine's cloud events and network status through the real daemon: end
// of speech, events that no longer belong to the dialog, the client
// identifier, and the event log of one dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

// Each test scripts engine lines with say(), waits for the callbacks they cause, and then uses
// those callbacks' mono_ns stamps as the edges of time windows. The engine, ring and player
// journals are searched within such windows, while the event log is picked out by dialog id or
// read whole. The waits come back empty on a time-out, so they are asserted before anything
// dereferences them. Checks that something did not happen read a journal only once, after a later
// effect has been awaited; without that wait they could pass too early.
bool is_thinking(const LedJournalEntry& entry)
{
    // The value is optional, and an absent one compares unequal, so a mode entry without a value
    // counts as not thinking.
    return entry.type == k_led_mode && entry.value == k_led_thinking;
}

// What the daemon asked of the engine strictly between two of the engine's
// callbacks; the engine's thread waits for each callback to return, so
// nothing a callback does is journalled after the next one.
std::vector<std::string> engine_calls_between(const SimSpeaker& speaker, const EngineJournalEntry& from,
                                              const EngineJournalEntry& to)
{
    std::vector<std::string> calls;
    for (const EngineJournalEntry& entry : speaker.engine_journal()) {
        // Both bounds are exclusive and only "call" entries count, so neither the two callbacks
        // nor anything else the engine reports appears in the result. The names keep journal order
        // and repeats, so comparing with a one-name list also proves the call was made just once.
        if (entry.kind == "call" && entry.mono_ns > from.mono_ns && entry.mono_ns < to.mono_ns) {
            calls.push_back(entry.name);
        }
    }
    return calls;
}

using Names = std::vector<std::string>;

bool contains(const Names& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Asks for the log anew on every call, which is what lets a polling caller see lines written
// later. An id without entries gives an empty list.
std::vector<std::string> event_types_of(const SimSpeaker& speaker, const std::string& dialog_id)
{
    std::vector<std::string> types;
    for (const AppLogEntry& entry : speaker.app_log()) {
        if (entry.dialog_id == dialog_id) {
            types.push_back(entry.type);
        }
    }
    return types;
}

// Both dialogs end with their semantic result, which is still taken: ending
// the listening leaves the dialog open.
TEST(DialogEvents, EndOfSpeechLogsThinksAndEndsListeningWhileABeginTimeOutOnlyEndsListening)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));
    // Both dialogs get the same result, so any difference between them comes from their VAD events
    // alone.
    const std::string chat = R"({"serviceType":"chat","answer":{"content":"在呢"}})";

    speaker.say({wakeup_line("spoke"), event_line("spoke", "VAD VAD_BEGIN"), event_line("spoke", "VAD VAD_END"),
                 semantics_line("spoke", chat)});
    const auto spoke_wakeup = wait_for_callback(speaker, "spoke");
    // The last argument is a zero-based count among the dialog's callbacks of that type, not the
    // event's rc: VAD_END is number 1 here, though the daemon logs it with rc=2.
    const auto speech_begin = wait_for_callback(speaker, "spoke", k_vad, 0);
    const auto speech_end = wait_for_callback(speaker, "spoke", k_vad, 1);
    const auto spoke_result = wait_for_callback(speaker, "spoke", k_semantics);
    ASSERT_TRUE(spoke_wakeup && speech_begin && speech_end && spoke_result) << speaker.diagnostics();
    const auto spoke_answer = wait_for_record_after(speaker, spoke_result->mono_ns);
    ASSERT_TRUE(spoke_answer) << speaker.diagnostics();

    // The start of speech must ask nothing of the engine; only its end may, and with exactly one
    // call.
    EXPECT_EQ(engine_calls_between(speaker, *speech_begin, *speech_end), Names{});
    EXPECT_EQ(engine_calls_between(speaker, *speech_end, *spoke_result), Names{"set_unwakeup_status"});
    // The predicate takes whatever ring entry follows the end of speech and leaves the check for
    // thinking to the next lines. Searching for thinking directly would skip over a wrong pattern
    // shown before it.
    const auto thinking = speaker.wait_for(
        &SimSpeaker::led_journal, [&](const LedJournalEntry& entry) { return entry.mono_ns > speech_end->mono_ns; });
    ASSERT_TRUE(thinking);
    EXPECT_TRUE(is_thinking(*thinking)) << thinking->raw;
    // Polled, since the log line may be written after the effects awaited above.
    EXPECT_TRUE(
        eventually([&] { return contains(event_types_of(speaker, "spoke"), daemon_lines::k_end_of_speech_event); }));
    const auto messages =
        messages_between(speaker, daemon_lines::k_net_event_message + "spoke type=3 rc=2 ", daemon_lines::k_played);
    ASSERT_TRUE(messages);
    // The ring's post has to stand before the result's message, so the ring changed because of the
    // end of speech and not because of the answer.
    EXPECT_TRUE(lines_in_order(*messages, {daemon_lines::k_led_post + "0 4",
                                           daemon_lines::k_net_event_message + "spoke type=4 rc=0 Msg=" + chat}));
    EXPECT_EQ(spoke_answer->tts, k_speech_file);

    // VAD_NORMAL and VAD_END_TIMEOUT come before the begin time-out so that the window from the
    // wake-up to callback number 2 covers both and can show that neither ends listening.
    speaker.say({wakeup_line("silent"), event_line("silent", "VAD VAD_NORMAL"),
                 event_line("silent", "VAD VAD_END_TIMEOUT"), event_line("silent", "VAD VAD_BEGIN_TIMEOUT"),
                 semantics_line("silent", chat)});
    const auto silent_wakeup = wait_for_callback(speaker, "silent");
    const auto begin_timeout = wait_for_callback(speaker, "silent", k_vad, 2);
    const auto silent_result = wait_for_callback(speaker, "silent", k_semantics);
    ASSERT_TRUE(silent_wakeup && begin_timeout && silent_result) << speaker.diagnostics();
    const auto silent_answer = wait_for_record_after(speaker, silent_result->mono_ns);
    ASSERT_TRUE(silent_answer) << speaker.diagnostics();

    EXPECT_EQ(engine_calls_between(speaker, *silent_wakeup, *begin_timeout), Names{});
    EXPECT_EQ(engine_calls_between(speaker, *begin_timeout, *silent_result), Names{"set_unwakeup_status"});
    // The answer has already been recorded, so one look at the journal is enough.
    EXPECT_FALSE(first_after(speaker.led_journal(), silent_wakeup->mono_ns, is_thinking));
    EXPECT_FALSE(contains(event_types_of(speaker, "silent"), daemon_lines::k_end_of_speech_event));
    EXPECT_EQ(silent_answer->tts, k_speech_file);
}

// Each dropped event is followed by a later line whose effect is awaited, so
// anything the dropped one had set off would be in the journals by then.
TEST(DialogEvents, EventsOfAnOldDialogAndASecondResultOfTheSameDialogAreDropped)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));
    // Three different texts let the speaking message tell which of the results was played.
    const std::string old_result = R"({"serviceType":"chat","answer":{"content":"旧的"}})";
    const std::string result = R"({"serviceType":"chat","answer":{"content":"新的"}})";
    const std::string second_result = R"({"serviceType":"chat","answer":{"content":"又一个"}})";

    // The new wake-up must precede the old dialog's events, otherwise they would still belong to
    // the current dialog and be taken.
    speaker.say({wakeup_line("old"), wakeup_line("new", 300), event_line("old", "VAD VAD_END"),
                 semantics_line("old", old_result), semantics_line("new", result), semantics_line("new", second_result),
                 wakeup_line("marker", 300)});
    const auto new_wakeup = wait_for_callback(speaker, "new");
    const auto old_end = wait_for_callback(speaker, "old", k_vad);
    const auto answered = wait_for_callback(speaker, "new", k_semantics, 0);
    const auto second = wait_for_callback(speaker, "new", k_semantics, 1);
    const auto marker = wait_for_callback(speaker, "marker");
    ASSERT_TRUE(new_wakeup && old_end && answered && second && marker) << speaker.diagnostics();
    const auto marker_record = speaker.wait_for(&SimSpeaker::media_journal, [&](const MediaJournalEntry& entry) {
        return entry.mono_ns > marker->mono_ns && entry.op == op::wakeup;
    });
    ASSERT_TRUE(marker_record) << speaker.diagnostics();

    // From the old dialog's events up to the answer: nothing at all.
    EXPECT_EQ(engine_calls_between(speaker, *old_end, *answered), Names{});
    EXPECT_FALSE(first_after(speaker.led_journal(), new_wakeup->mono_ns, is_thinking));
    // Wake-up records are skipped because the new wake-up posts one of its own before any answer.
    const auto first_record = first_after(speaker.media_journal(), new_wakeup->mono_ns,
                                          [](const MediaJournalEntry& entry) { return entry.op != op::wakeup; });
    ASSERT_TRUE(first_record);
    EXPECT_GT(first_record->mono_ns, answered->mono_ns) << "the old dialog's result was played";
    // From the answer on, the player hears of nothing but the next wake-up.
    const auto after_answer =
        first_after(speaker.media_journal(), first_record->mono_ns, [](const MediaJournalEntry&) { return true; });
    ASSERT_TRUE(after_answer);
    EXPECT_EQ(after_answer->op, op::wakeup);
    EXPECT_TRUE(is_wakeup_prompt(after_answer->tts)) << after_answer->tts;
    EXPECT_EQ(engine_calls_between(speaker, *second, *marker), Names{});

    const std::string dropped = daemon_lines::k_old_dialog_dropped;
    // The dropped line is listed after each of the three unwanted events, so one drop cannot stand
    // in for another.
    EXPECT_TRUE(
        messages_in_order(speaker, {daemon_lines::k_net_event_message + "old type=3 rc=2 Msg=", dropped,
                                    daemon_lines::k_net_event_message + "old type=4 rc=0 Msg=" + old_result, dropped,
                                    daemon_lines::k_speaking + "新的", daemon_lines::k_played,
                                    daemon_lines::k_net_event_message + "new type=4 rc=0 Msg=" + second_result, dropped,
                                    daemon_lines::k_wakeup_message + "marker key word=小酷小酷 angle=90"}));
    // One wake-up writes four entries, at the stages spelled out in the last test. An
    // end-of-speech or result entry would lengthen the list.
    EXPECT_EQ(event_types_of(speaker, "old"), (Names{"wakeup", "wakeup", "wakeup", "wakeup"}))
        << "only the old dialog's wake-up is logged";
}

// The engine reports a longer identifier first, so a file that is not
// truncated would keep its tail.
TEST(DialogEvents, ConnectedPublishesTheClientIdAndOnlyTheLaterOneRemains)
{
    SpeakerOptions options;
    options.engine_files = {{"client_id", "sim-client-first-0001"}};
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));

    // The first CONNECTED fetches sim-client-first-0001 and the second c-2. By RECOVERED the
    // engine holds c-3, which must not be fetched.
    speaker.say({"0 status CONNECTED online", "100 client_id c-2", "100 status CONNECTED again", "100 client_id c-3",
                 "100 status RECOVERED back", wakeup_line("marker", 100)});
    const auto marker = wait_for_callback(speaker, "marker");
    ASSERT_TRUE(marker) << speaker.diagnostics();
    // The marker is the last line, so a player record after it shows that the daemon has got past
    // the status lines.
    ASSERT_TRUE(speaker.wait_for(&SimSpeaker::media_journal, [&](const MediaJournalEntry& entry) {
        return entry.mono_ns > marker->mono_ns;
    })) << speaker.diagnostics();
    ASSERT_EQ(speaker.stop(SIGTERM), 0);

    std::vector<std::string> handed_out;
    for (const EngineJournalEntry& entry : speaker.engine_journal()) {
        if (entry.name == "get_client_id") {
            // A call without a result becomes "?", which fails the comparison instead of going
            // unnoticed.
            handed_out.push_back(entry.field("result").value_or("?"));
        }
    }
    EXPECT_EQ(handed_out, (Names{"sim-client-first-0001", "c-2"}));
    // Written over the first identifier without truncation, c-2 would leave c-2-client-first-0001.
    EXPECT_EQ(speaker.tmp_file("client_id"), "c-2");
}

TEST(DialogEvents, EventLogHoldsTheMilestonesOfOneDialogInOrder)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));
    ASSERT_TRUE(answer_dialog(speaker, "d-1", R"({"serviceType":"weather","answer":{"content":"晴"}})"))
        << speaker.diagnostics();
    // Waits for the last milestone, since the answer can reach the player before the log is
    // complete.
    ASSERT_TRUE(speaker.wait_for(
        &SimSpeaker::app_log, [](const AppLogEntry& entry) { return entry.type == daemon_lines::k_finish_parsing; }));

    // The interpreter runs after the dialog is closed, so its lines carry "0".
    using Milestone = std::tuple<std::string, std::string, std::string>;
    std::vector<Milestone> milestones;
    std::int64_t previous_ms = 0;
    for (const AppLogEntry& entry : speaker.app_log()) {
        milestones.emplace_back(entry.type, entry.dialog_id, entry.append);
        // Equal stamps are allowed, as several lines can fall within one millisecond.
        EXPECT_GE(entry.epoch_ms, previous_ms) << entry.type;
        previous_ms = entry.epoch_ms;
    }
    const std::vector<Milestone> expected = {
        {daemon_lines::k_wakeup_event, "d-1", daemon_lines::k_wakeup_entered},
        {daemon_lines::k_wakeup_event, "d-1", daemon_lines::k_before_led_post},
        {daemon_lines::k_wakeup_event, "d-1", daemon_lines::k_between_posts},
        {daemon_lines::k_wakeup_event, "d-1", daemon_lines::k_after_player_post},
        {daemon_lines::k_end_of_speech_event, "d-1", ""},
        {daemon_lines::k_result_event, "d-1", ""},
        {daemon_lines::k_before_parsing, "0", ""},
        {daemon_lines::k_before_speech, "0", ""},
        {daemon_lines::k_after_speech, "0", ""},
        {daemon_lines::k_before_player_post, "0", daemon_lines::k_from_play_audio},
        {daemon_lines::k_finish_parsing, "0", ""},
    };
    // Compares the whole log, not just this dialog's lines, so a missing, repeated or extra entry
    // fails, even one written during start-up.
    EXPECT_EQ(milestones, expected);
}

}  // namespace
}  // namespace kuv::e2e
