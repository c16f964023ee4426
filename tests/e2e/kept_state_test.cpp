// show_mute, remember_mute and remember_volume through the real daemon: the
// mute key's ring, and what one speaker keeps in its state directory for the
// next one started on it, as a restarted daemon finds it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/notify_listener.h"
#include "tests/support/sim_speaker/dialog_driver.h"
#include "tests/support/sim_speaker/speaker_settings.h"

namespace kuv::e2e {
namespace {

constexpr int k_led_mic_off = 6;
constexpr int k_led_mic_back = 11;

// The ring's patterns after start-up's blue circle, in order.
std::vector<int> ring_patterns(const SimSpeaker& speaker)
{
    // A mode entry without a value goes in as -1 rather than being left out, so the exact
    // comparisons below fail on it instead of missing it.
    std::vector<int> patterns;
    for (const LedJournalEntry& entry : speaker.led_journal()) {
        if (entry.type == k_led_mode) {
            patterns.push_back(entry.value.value_or(-1));
        }
    }
    return patterns;
}

// Whether the ring's last pattern so far is `pattern`.
bool ring_shows(const SimSpeaker& speaker, int pattern)
{
    // The journal may still be empty when a test starts polling, and back() on an empty vector is
    // undefined, so emptiness is tested first.
    const std::vector<int> patterns = ring_patterns(speaker);
    return !patterns.empty() && patterns.back() == pattern;
}

// Finds a call by its zero-based position among the set_mute_mode calls. The countdown stands last
// in the condition, so entries of another kind or name don't use it up: with nth = 1 the first
// match compares 1 and leaves 0, and the second compares 0 and is returned. Fewer matches give
// nullopt.
std::optional<EngineJournalEntry> mute_call(const SimSpeaker& speaker, int nth)
{
    for (const EngineJournalEntry& entry : speaker.engine_journal()) {
        if (entry.kind == "call" && entry.name == "set_mute_mode" && nth-- == 0) {
            return entry;
        }
    }
    return std::nullopt;
}

// Presses the mute key and waits for the engine to be told.
::testing::AssertionResult press_mute(SimSpeaker& speaker)
{
    // Counted before the press, so that calls from earlier presses or from start-up can't satisfy
    // the wait.
    const std::size_t before = mute_calls(speaker).size();
    speaker.press_key("micmute");
    return eventually([&] { return mute_calls(speaker).size() > before; });
}

// A state directory of the test's, which outlives each speaker run on it.
class KeptState : public testing::Test {
protected:
    void TearDown() override
    {
        // After a failure the directory stays, so that what the daemon kept can be looked at.
        if (!HasFailure()) {
            std::filesystem::remove_all(state_dir_);
        }
    }

    // Options built here share one state directory, which is how a second speaker in the same test
    // finds what the first one left.
    SpeakerOptions on_state(std::initializer_list<const char*> keys) const
    {
        SpeakerOptions options = with_settings(keys);
        options.state_dir = state_dir_;
        return options;
    }

    // An absent file gives nullopt, which the tests tell apart from an empty one. The content
    // comes back with its newline, hence "1\n" in the comparisons.
    std::optional<std::string> kept(const std::string& name) const
    {
        return test::read_file_if_present(state_dir_ + "/" + name);
    }

    // GoogleTest builds a new fixture object for each test, so the directory is shared by the
    // speakers of one test but not between tests.
    std::string state_dir_ = test::make_temp_dir(::testing::TempDir() + "parlomat-state-");
};

TEST_F(KeptState, ShowMuteRingsMicOffAndBackEachAfterTheEngineTookIt)
{
    SimSpeaker speaker(on_state({"show_mute"}));
    ASSERT_TRUE(start_settled(speaker));

    // Each round waits for the ring before the next press. Two posts close together could reach
    // the ring service as one, and the mic-off pattern would then be missing from the journal.
    for (const int pattern : {k_led_mic_off, k_led_mic_back}) {
        ASSERT_TRUE(press_mute(speaker)) << speaker.diagnostics();
        ASSERT_TRUE(eventually([&] { return ring_shows(speaker, pattern); })) << speaker.diagnostics();
    }
    EXPECT_EQ(ring_patterns(speaker), (std::vector<int>{9, 1, k_led_mic_off, k_led_mic_back}));
    // The engine stamps its call before it returns; the ring's post follows
    // the return.
    for (const int nth : {0, 1}) {
        const auto call = mute_call(speaker, nth);
        ASSERT_TRUE(call);
        // Looks only at ring entries later than the call. The list checked above holds 6 and 11
        // once each, so a pattern posted too early leaves nothing to find here.
        EXPECT_TRUE(first_after(speaker.led_journal(), call->mono_ns, [nth](const LedJournalEntry& entry) {
            return entry.value == (nth == 0 ? k_led_mic_off : k_led_mic_back);
        })) << "the ring was posted before the engine was told";
    }
    EXPECT_FALSE(kept("mute")) << "show_mute alone keeps nothing";
}

TEST_F(KeptState, OffTheMuteKeyLeavesTheRingAndTheStateDirectoryAlone)
{
    SimSpeaker speaker(on_state({"offline_cue"}));
    ASSERT_TRUE(start_settled(speaker));
    ASSERT_TRUE(press_mute(speaker)) << speaker.diagnostics();
    ASSERT_TRUE(printed(speaker, "micMute Released"));
    speaker.stop(SIGTERM);

    // Neither 6 nor 11 is among the patterns, although the engine did take the mute. The run is
    // over by now, so no later post can be missed.
    EXPECT_EQ(ring_patterns(speaker), (std::vector<int>{9, 1, 1}));
    EXPECT_FALSE(kept("mute"));
    EXPECT_FALSE(kept("volume"));

    SimSpeaker restarted(on_state({"offline_cue"}));
    ASSERT_TRUE(start_settled(restarted));
    // Stopped before the calls are read, so the empty list covers the whole second run and not
    // just its start.
    restarted.stop(SIGTERM);
    EXPECT_TRUE(mute_calls(restarted).empty()) << "a restart without remember_mute unmuted nothing";
}

TEST_F(KeptState, AMutedSpeakerComesBackMutedAndShowsItBeforeItIsReady)
{
    {
        SimSpeaker speaker(on_state({"remember_mute", "show_mute"}));
        ASSERT_TRUE(start_settled(speaker));
        ASSERT_TRUE(press_mute(speaker)) << speaker.diagnostics();
        EXPECT_EQ(kept("mute"), "1\n");
        EXPECT_TRUE(daemon_said(speaker, "remember_mute kept 1 in /var/lib/parlomat/mute"));
        // Killed, not stopped: nothing at shut-down may be needed.
        const auto pid = speaker.daemon_pid();
        ASSERT_TRUE(pid);
        ::kill(*pid, SIGKILL);
        speaker.wait();
    }
    test::NotifyListener manager(test::make_temp_dir("/tmp/notify-") + "/notify");
    SpeakerOptions options = on_state({"remember_mute", "show_mute"});
    options.notify_socket = manager.address();
    SimSpeaker restarted(options);
    restarted.start();
    ASSERT_TRUE(manager.until("READY=1")) << restarted.diagnostics();
    // The engine's journal line and the ring's post were made before the
    // daemon said it was ready.
    EXPECT_EQ(mute_calls(restarted), std::vector<std::string>{"1"});
    // Posted in this order; the ring service reads only the latest of posts
    // that come close together, so its journal shows the last one.
    EXPECT_TRUE(messages_in_order(
        restarted,
        {daemon_lines::k_led_post + "0 9", "restore_mute the microphone stays muted, as the last run left it",
         daemon_lines::k_led_post + "0 6", daemon_lines::k_led_post + "0 1", daemon_lines::k_led_post + "0 6"}))
        << restarted.diagnostics();
    EXPECT_TRUE(eventually([&] { return ring_shows(restarted, k_led_mic_off); }))
        << "start-up's dimmed ring hides the mute";
    ASSERT_TRUE(press_mute(restarted)) << restarted.diagnostics();
    EXPECT_EQ(mute_calls(restarted), (std::vector<std::string>{"1", "0"})) << "the key unmutes first";
    EXPECT_TRUE(eventually([&] { return kept("mute") == std::optional<std::string>("0\n"); }));
}

TEST_F(KeptState, TheVolumeComesBackInTheStartUpRecord)
{
    {
        SimSpeaker speaker(on_state({"remember_volume"}));
        ASSERT_TRUE(start_settled(speaker));
        speaker.press_key("voldown");
        speaker.press_key("voldown");
        // Two steps down from the start volume of 90 give 76, then 65. Only the last is awaited,
        // since a record the player hasn't read yet is replaced by the next.
        ASSERT_TRUE(player_got(speaker, op::volume_down, 65)) << speaker.diagnostics();
        speaker.stop(SIGTERM);
    }
    EXPECT_EQ(kept("volume"), "65\n");

    SimSpeaker restarted(on_state({"remember_volume"}));
    ASSERT_TRUE(start_settled(restarted));
    ASSERT_TRUE(player_got(restarted, op::volume_up, 65)) << restarted.diagnostics();
    // The first record of the run already carries 65, so the speaker doesn't start at 90 and
    // correct itself afterwards.
    EXPECT_EQ(restarted.media_journal().front().raw, "7   65 ");
    EXPECT_TRUE(daemon_said(restarted, "start_volume_memory volume 65 from /var/lib/parlomat/volume"));
}

TEST_F(KeptState, AVolumeThatIsNoneOfOursIsNamedAndNinetyHolds)
{
    for (const std::string content : {"abc\n", "300\n", "10\n", "", "-5\n", "90 90\n", "99999999999999999999\n"}) {
        SCOPED_TRACE(content);
        test::write_file(state_dir_ + "/volume", content);
        SimSpeaker speaker(on_state({"remember_volume"}));
        ASSERT_TRUE(start_settled(speaker));
        ASSERT_TRUE(player_got(speaker, op::volume_up, 90)) << speaker.diagnostics();
        const std::string line = content.substr(0, content.find('\n')).substr(0, 16);
        const std::string shown = content == "abc\n" ? "4 bytes that are no number" : "\"" + line + "\"";
        EXPECT_TRUE(daemon_said(speaker, "start_volume_memory /var/lib/parlomat/volume holds " + shown +
                                             ", not a number from 11 to 206, ignored"))
            << speaker.diagnostics();
        speaker.stop(SIGTERM);
        EXPECT_EQ(kept("volume"), "90\n") << "the volume in force takes its place";
    }
}

TEST_F(KeptState, OffTheVolumeIsNeitherKeptNorRestored)
{
    // 40 lies within the accepted 11 to 206, so if it is not restored, the setting is the reason
    // and not the value.
    test::write_file(state_dir_ + "/volume", "40\n");
    SimSpeaker speaker(on_state({"remember_mute"}));
    ASSERT_TRUE(start_settled(speaker));
    speaker.press_key("volup");
    // 109 is one step up from 90, which shows that the kept 40 played no part in the key's step
    // either.
    ASSERT_TRUE(player_got(speaker, op::volume_up, 109)) << speaker.diagnostics();
    speaker.stop(SIGTERM);

    EXPECT_EQ(speaker.media_journal().front().volume, 90);
    // The volume in force was 109 at the stop, yet the file still holds what the test wrote.
    EXPECT_EQ(kept("volume"), "40\n");
}

bool engine_called(const SimSpeaker& speaker, const std::string& name)
{
    const std::vector<EngineJournalEntry> journal = speaker.engine_journal();
    return std::any_of(journal.begin(), journal.end(),
                       [&](const EngineJournalEntry& entry) { return entry.kind == "call" && entry.name == name; });
}

// A key pressed while start_service still runs (a real engine's start waits
// for its cloud) is what the engine, the ring, the file and the next start
// agree on: start-up's restore of the value it read before gives way to it.
TEST_F(KeptState, AMutePressedDuringStartUpIsWhatEveryPartAndTheNextStartAgreeOn)
{
    for (const int presses : {1, 2}) {
        SCOPED_TRACE(std::to_string(presses) + " presses");
        const bool muted = presses == 2;
        test::write_file(state_dir_ + "/mute", "1\n");
        {
            SpeakerOptions options = on_state({"remember_mute", "show_mute"});
            options.engine_files = {{"start_service.hold", ""}};
            SimSpeaker speaker(options);
            speaker.start();
            ASSERT_TRUE(eventually([&] { return engine_called(speaker, "start_service"); })) << speaker.diagnostics();
            for (int press = 0; press < presses; ++press) {
                ASSERT_TRUE(press_mute(speaker)) << speaker.diagnostics();
            }
            std::filesystem::remove(speaker.path("engine/start_service.hold"));
            // The ring service shows only the last of posts close together:
            // the daemon's own lines say what it posted.
            ASSERT_TRUE(messages_in_order(speaker, {daemon_lines::k_led_post + "0 1"})) << speaker.diagnostics();
            ASSERT_TRUE(printed(speaker, "start service!"));
            speaker.stop(SIGTERM);
            EXPECT_EQ(mute_calls(speaker), muted ? (std::vector<std::string>{"0", "1"}) : std::vector<std::string>{"0"})
                << "start-up restored a mute the key had ended";
            EXPECT_EQ(kept("mute"), muted ? "1\n" : "0\n");
            const std::string last_mute_post =
                muted ? daemon_lines::k_led_post + "0 6" : daemon_lines::k_led_post + "0 11";
            EXPECT_TRUE(messages_in_order(speaker, {last_mute_post, daemon_lines::k_led_post + "0 1"}));
            EXPECT_FALSE(daemon_said(speaker, "restore_mute")) << "the key's press came first";
            if (!muted) {
                EXPECT_FALSE(daemon_said(speaker, daemon_lines::k_led_post + "0 6"));
            }
        }
        SimSpeaker restarted(on_state({"remember_mute"}));
        ASSERT_TRUE(start_settled(restarted));
        restarted.stop(SIGTERM);
        EXPECT_EQ(mute_calls(restarted), muted ? std::vector<std::string>{"1"} : std::vector<std::string>{});
    }
}

// The flash may take seconds to sync (a loaded SD card): the engine is muted
// without waiting for it, the keys go on, and a daemon killed before the
// sync comes back muted all the same.
TEST_F(KeptState, TheMuteReachesTheEngineWhileTheFlashHoldsAndSurvivesAKill)
{
    {
        SpeakerOptions options = on_state({"remember_mute", "show_mute"});
        with_held_flash(options);
        SimSpeaker speaker(options);
        ASSERT_TRUE(start_settled(speaker));
        test::write_file(speaker.path("fsync.hold"), "");
        ASSERT_TRUE(press_mute(speaker)) << "the mute waited for the flash\n" << speaker.diagnostics();
        EXPECT_EQ(mute_calls(speaker), std::vector<std::string>{"1"});
        EXPECT_TRUE(eventually([&] { return ring_shows(speaker, k_led_mic_off); }));
        EXPECT_EQ(kept("mute"), "1\n");
        speaker.press_key("volup");
        EXPECT_TRUE(player_got(speaker, op::volume_up, 109)) << "the keys stalled behind the flash";
        const auto pid = speaker.daemon_pid();
        ASSERT_TRUE(pid);
        ::kill(*pid, SIGKILL);
        speaker.wait();
    }
    SimSpeaker restarted(on_state({"remember_mute"}));
    ASSERT_TRUE(start_settled(restarted));
    restarted.stop(SIGTERM);
    EXPECT_EQ(mute_calls(restarted), std::vector<std::string>{"1"});
}

// A mute pressed while a dialog listens or its answer is being made: the
// dialog's later patterns are each followed by the mute's, so its end leaves
// the ring showing the mute.
TEST_F(KeptState, WhileMutedTheRingEndsADialogOnTheMute)
{
    SimSpeaker speaker(on_state({"show_mute"}));
    ASSERT_TRUE(start_settled(speaker));
    speaker.say({wakeup_line("muted-1")});
    ASSERT_TRUE(wait_for_callback(speaker, "muted-1")) << speaker.diagnostics();
    ASSERT_TRUE(messages_in_order(speaker, {daemon_lines::k_led_post + "2 90"}));
    ASSERT_TRUE(press_mute(speaker)) << speaker.diagnostics();
    speaker.say({event_line("muted-1", "VAD VAD_END", "", 0),
                 semantics_line("muted-1", R"({"serviceType":"chat","answer":{"content":"你好"}})", 0)});
    ASSERT_TRUE(wait_for_callback(speaker, "muted-1", k_semantics)) << speaker.diagnostics();
    const std::string mic_off = daemon_lines::k_led_post + "0 6";
    EXPECT_TRUE(messages_in_order(
        speaker, {mic_off, daemon_lines::k_led_post + "0 4", mic_off, daemon_lines::k_led_post + "0 5", mic_off}))
        << speaker.diagnostics();
    EXPECT_TRUE(eventually([&] { return ring_shows(speaker, k_led_mic_off); })) << speaker.diagnostics();

    // Unmuted, a dialog's patterns are what they are without the setting.
    ASSERT_TRUE(press_mute(speaker)) << speaker.diagnostics();
    const auto dialog = answer_dialog(speaker, "open-1", R"({"serviceType":"chat","answer":{"content":"你好"}})");
    ASSERT_TRUE(dialog) << speaker.diagnostics();
    EXPECT_TRUE(eventually([&] { return ring_shows(speaker, k_led_speaking); })) << speaker.diagnostics();
}

// In a folder that anyone may write in, whoever wrote there would decide the
// next start's mute and volume: nothing is read there or kept.
TEST_F(KeptState, AStateFolderOthersMayWriteInIsNotUsed)
{
    test::write_file(state_dir_ + "/mute", "1\n");
    test::write_file(state_dir_ + "/volume", "40\n");
    std::filesystem::permissions(state_dir_, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    SimSpeaker speaker(on_state({"remember_mute", "remember_volume"}));
    ASSERT_TRUE(start_settled(speaker));
    EXPECT_TRUE(daemon_said(speaker,
                            "keep_state_only_in_own_directory /var/lib/parlomat is not a directory of the "
                            "daemon's own: remember_mute and remember_volume keep and read nothing"))
        << speaker.diagnostics();
    EXPECT_TRUE(mute_calls(speaker).empty()) << "a mute kept there was given back";
    ASSERT_TRUE(press_mute(speaker)) << speaker.diagnostics();
    speaker.press_key("volup");
    ASSERT_TRUE(player_got(speaker, op::volume_up, 109)) << speaker.diagnostics();
    speaker.stop(SIGTERM);
    EXPECT_EQ(speaker.media_journal().front().volume, 90);
    EXPECT_EQ(kept("mute"), "1\n");
    EXPECT_EQ(kept("volume"), "40\n");
}

}  // namespace
}  // namespace kuv::e2e
