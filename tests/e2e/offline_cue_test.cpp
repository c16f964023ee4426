// offline_cue through the real daemon: the stand-in engine reports its cloud
// connection closed and back, and the player's records, the ring and the
// status line follow; with the setting off, or without offline.mp3, the
// speaker acknowledges as it always did.
#include <gtest/gtest.h>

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

// For the prompt that comes when a dialog gets no further input; the daemon must first give up
// waiting by itself.
constexpr std::chrono::milliseconds k_timeout_wait{30000};

// One scenario line for the engine: "CLOSED" gives "0 status CLOSED test". Only the code varies
// between the tests.
std::string status_line(const std::string& code)
{
    return "0 status " + code + " test";
}

// The player's record of the wake-up `dialog_id`, waited for.
std::optional<MediaJournalEntry> acknowledgement_of(SimSpeaker& speaker, const std::string& dialog_id)
{
    // Waits in two steps: for the dialog's own callback, then for a wake-up record later than it.
    // The time check keeps the record of an earlier dialog in the same journal from being taken
    // for this one's. Empty if the callback never comes, so callers assert on the result before
    // using it.
    const auto wakeup = wait_for_callback(speaker, dialog_id);
    if (!wakeup) {
        return std::nullopt;
    }
    return speaker.wait_for(&SimSpeaker::media_journal, [&](const MediaJournalEntry& entry) {
        return entry.mono_ns > wakeup->mono_ns && entry.op == op::wakeup;
    });
}

std::string offline_prompt()
{
    return resource_dir() + "/offline.mp3";
}

TEST(OfflineCue, WhileTheCloudIsDownTheCueTakesTheAcknowledgementsAndTheTimeoutsPlace)
{
    // Created before the speaker, so that it is there to hear READY=1 and, locals being destroyed
    // in reverse order, outlives the daemon that reports to it.
    test::NotifyListener manager(test::make_temp_dir("/tmp/notify-") + "/notify");
    SpeakerOptions options = with_settings({"offline_cue"});
    options.notify_socket = manager.address();
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));
    ASSERT_TRUE(manager.until("READY=1")) << speaker.diagnostics();

    // The status goes ahead of the wake-up in one batch, so the connection is already down when
    // the wake-up is handled.
    speaker.say({status_line("CLOSED"), wakeup_line("down")});
    const auto cue = acknowledgement_of(speaker, "down");
    ASSERT_TRUE(cue) << speaker.diagnostics();
    EXPECT_EQ(cue->tts, offline_prompt());
    EXPECT_TRUE(decodes_as_mp3(*cue)) << cue->speech;
    EXPECT_TRUE(manager.until("STATUS=offline")) << speaker.diagnostics();
    // The ring listens all the same: the engine may still get through.
    EXPECT_TRUE(eventually([&] {
        // Searching from time 0 takes in the whole journal, which is enough here because only one
        // dialog has been spoken so far.
        return first_after(speaker.led_journal(), 0,
                           [](const LedJournalEntry& entry) { return entry.type == k_led_listen && entry.value == 90; })
            .has_value();
    }));
    EXPECT_TRUE(messages_in_order(speaker, {daemon_lines::k_wakeup_prompt + offline_prompt()}));

    // Nothing follows the wake-up of "down", neither speech end nor result, so the next play
    // record after the cue is the timeout's prompt. The longer wait leaves room for the daemon to
    // reach it.
    const auto timeout = speaker.wait_for(
        &SimSpeaker::media_journal,
        [&](const MediaJournalEntry& entry) { return entry.mono_ns > cue->mono_ns && entry.op == op::play; },
        k_timeout_wait);
    ASSERT_TRUE(timeout) << speaker.diagnostics();
    EXPECT_EQ(timeout->tts, offline_prompt());

    // A new dialog on the same daemon shows that the cue is dropped without a restart once the
    // cloud is back.
    speaker.say({status_line("RECOVERED"), wakeup_line("up")});
    const auto acknowledgement = acknowledgement_of(speaker, "up");
    ASSERT_TRUE(acknowledgement) << speaker.diagnostics();
    EXPECT_TRUE(is_wakeup_prompt(acknowledgement->tts)) << acknowledgement->raw;
    EXPECT_TRUE(manager.until("STATUS=online")) << speaker.diagnostics();
}

// Codes that say nothing of the connection leave it as the last report that
// did.
TEST(OfflineCue, OnlyTheCodesOfTheConnectionMoveIt)
{
    // One speaker runs through all the cases, so each starts from the connection the one before it
    // left, and their order matters.
    SimSpeaker speaker(with_settings({"offline_cue"}));
    ASSERT_TRUE(start_settled(speaker));
    struct Case {
        std::vector<std::string> codes;
        bool cue;
    };
    // The first case has no connection report before it, so the usual prompt shows that the daemon
    // starts as if connected. In the third, IDLE and VERY_SLOW_SPEED keep the cue only because
    // RECONNECTING came in the second. In the sixth, RECOVERED ends the outage and SLOW_SPEED
    // leaves it ended. Moving or removing a case can change what its neighbours should expect.
    const std::vector<Case> cases = {
        {{"SLOW_SPEED"}, false},    {{"RECONNECTING"}, true}, {{"IDLE", "VERY_SLOW_SPEED"}, true},
        {{"CONNECTED"}, false},     {{"SHUTDOWN"}, true},     {{"RECOVERED", "SLOW_SPEED"}, false},
        {{"CLOSED", "IDLE"}, true}, {{"CONNECTED"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case needs its own id, codes-1 to codes-8, or the wait for the callback could be
        // met by an earlier dialog.
        const std::string dialog = "codes-" + std::to_string(++n);
        SCOPED_TRACE(dialog);
        std::vector<std::string> lines;
        for (const std::string& code : c.codes) {
            lines.push_back(status_line(code));
        }
        // The wake-up comes last, after every code of the case has been reported.
        lines.push_back(wakeup_line(dialog));
        speaker.say(lines);
        const auto record = acknowledgement_of(speaker, dialog);
        ASSERT_TRUE(record) << speaker.diagnostics();
        // Compared with the expected flag, so a cue played when it should not be fails just as a
        // missing one does.
        EXPECT_EQ(record->tts == offline_prompt(), c.cue) << record->raw;
    }
}

// Off: no settings at all, and settings whose drop-in turns the cue off
// again; a fault in them changes nothing else.
TEST(OfflineCue, OffTheWakeUpAcknowledgesAsBeforeWhateverTheCloud)
{
    SpeakerOptions overridden = with_settings({"offline_cue"});
    *overridden.settings += "offline_queue=yes\n";
    // The drop-in's value wins over the yes in the main file, so this speaker has settings and yet
    // no cue.
    overridden.settings_drop_ins = {{"50-off.conf", "[Speaker]\noffline_cue=no\n"}};
    for (SpeakerOptions options : {SpeakerOptions{}, overridden}) {
        SimSpeaker speaker(options);
        ASSERT_TRUE(start_settled(speaker));
        speaker.say({status_line("CLOSED"), wakeup_line("down")});
        const auto record = acknowledgement_of(speaker, "down");
        ASSERT_TRUE(record) << speaker.diagnostics();
        EXPECT_TRUE(is_wakeup_prompt(record->tts)) << record->raw;
        EXPECT_FALSE(daemon_said(speaker, "offline.mp3")) << speaker.diagnostics();
        EXPECT_FALSE(daemon_said(speaker, "settings in force")) << "every setting is off";
        if (options.settings) {
            EXPECT_TRUE(daemon_said(speaker,
                                    "load_settings /etc/parlomat/parlomat.conf:3: unknown key "
                                    "\"offline_queue\", ignored"))
                << speaker.diagnostics();
        }
    }
}

TEST(OfflineCue, WithoutTheCueFileTheUsualPromptsPlayAndOneLineSaysWhy)
{
    // A copy of the prompts without the cue, so the shared resource directory stays whole for
    // other tests. The copy is flat: copy_file takes regular files only, and a subdirectory among
    // the prompts would make it throw.
    const std::string resources = test::make_temp_dir(::testing::TempDir() + "prompts-");
    for (const auto& entry : std::filesystem::directory_iterator(resource_dir())) {
        if (entry.path().filename() != "offline.mp3") {
            std::filesystem::copy_file(entry.path(), resources + "/" + entry.path().filename().string());
        }
    }
    SpeakerOptions options = with_settings({"offline_cue"});
    options.resources = resources;
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));

    speaker.say({status_line("CLOSED"), wakeup_line("down")});
    const auto record = acknowledgement_of(speaker, "down");
    ASSERT_TRUE(record) << speaker.diagnostics();
    // The prefix shows both that a usual prompt was chosen and that it came from the copied
    // directory; the rest of the name is left open.
    EXPECT_TRUE(starts_with(record->tts, resources + "/wakeup_1_")) << record->raw;
    // The reason must come before the prompt's own line, and that line must name the same file the
    // player was given.
    EXPECT_TRUE(messages_in_order(
        speaker, {"wakeup_cb the cloud is down but " + resources + "/offline.mp3 is missing: the usual prompt instead",
                  daemon_lines::k_wakeup_prompt + record->tts}));
    std::filesystem::remove_all(resources);
}

}  // namespace
}  // namespace kuv::e2e
