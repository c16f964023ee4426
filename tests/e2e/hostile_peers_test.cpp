// The real daemon against peers that misbehave: cloud results built to break
// it, records that cannot fit the player's mailbox, a service that restarts,
// and other programs that take the paths it writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

// Scenario lines of one whole dialog, its result `delay_ms` after the end of
// speech.
std::string dialog_lines(const std::string& dialog_id, const std::string& semantics)
{
    return wakeup_line(dialog_id, 1000) + "\n" + event_line(dialog_id, "VAD VAD_END") + "\n" +
           semantics_line(dialog_id, semantics) + "\n";
}

// The scenario starts with the engine, so on a slow machine start-up's volume
// record, posted once the engine has settled, can follow the result; it is
// not the dialog's record.
bool is_start_up_volume_record(const MediaJournalEntry& entry)
{
    return entry.op == op::volume_up && entry.tts.empty() && entry.content.empty();
}

std::optional<MediaJournalEntry> record_after_result(SimSpeaker& speaker, const std::string& dialog_id)
{
    const auto result = wait_for_callback(speaker, dialog_id, k_semantics);
    if (!result) {
        return std::nullopt;
    }
    return speaker.wait_for(
        &SimSpeaker::media_journal,
        [after_ns = result->mono_ns](const MediaJournalEntry& entry) {
            return entry.mono_ns > after_ns && !is_start_up_volume_record(entry);
        },
        k_answer_wait);
}

// Too long for a scenario line sent through the pipe (one argument of at most
// 128 KiB), so the engine plays it from its scenario file.
TEST(HostilePeers, AnAnswerNestedAHundredThousandArraysDeepGetsADefaultPromptAndTheDaemonAnswersOn)
{
    const std::string deep =
        R"({"serviceType":"chat","answer":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    SpeakerOptions options;
    options.scenario =
        dialog_lines("deep", deep) + dialog_lines("after", R"({"serviceType":"chat","answer":{"content":"还在"}})");
    SimSpeaker speaker(options);
    speaker.start();

    const auto deep_record = record_after_result(speaker, "deep");
    ASSERT_TRUE(deep_record) << speaker.diagnostics();
    EXPECT_TRUE(is_default_prompt(deep_record->tts)) << deep_record->tts;
    const auto after_record = record_after_result(speaker, "after");
    ASSERT_TRUE(after_record) << speaker.diagnostics();
    EXPECT_EQ(after_record->tts, k_speech_file);
    EXPECT_TRUE(speaker.running());
}

// The player could not be given the URL; it still gets the spoken title.
TEST(HostilePeers, ASongWhoseUrlCannotFitTheMailboxIsStillAnsweredWithItsTitle)
{
    const std::string url = "http://music.test/" + std::string(512 * 1024, 'x');
    SpeakerOptions options;
    options.scenario =
        dialog_lines("long-url", R"({"serviceType":"music","answer":{"url":")" + url + R"(","text":"后来"}})");
    SimSpeaker speaker(options);
    speaker.start();

    const auto record = record_after_result(speaker, "long-url");
    ASSERT_TRUE(record) << speaker.diagnostics();
    EXPECT_EQ(record->op, op::play);
    EXPECT_EQ(record->tts, k_speech_file);
    EXPECT_EQ(record->content, "");
    EXPECT_TRUE(decodes_as_mp3(*record)) << record->speech;
    const std::string logged = "notify_service_mediaplayer content URL of " + std::to_string(url.size()) +
                               " bytes does not fit the mailbox, posted without it";
    EXPECT_TRUE(speaker.wait_for(&SimSpeaker::daemon_lines, [&](const std::string& line) {
        return line.find(logged) != std::string::npos;
    })) << speaker.diagnostics();
}

// The restarted player has a new pid and a new mailbox; the next post finds
// both.
TEST(HostilePeers, AMediaPlayerThatRestartedIsReachedByTheNextDialog)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));
    ASSERT_TRUE(answer_dialog(speaker, "before", R"({"serviceType":"chat","answer":{"content":"在"}})"))
        << speaker.diagnostics();

    ASSERT_TRUE(speaker.restart_media_player()) << speaker.diagnostics();
    const auto after = answer_dialog(speaker, "after", R"({"serviceType":"chat","answer":{"content":"还在"}})");
    ASSERT_TRUE(after) << speaker.diagnostics();
    EXPECT_EQ(after->record.tts, k_speech_file);
    EXPECT_TRUE(decodes_as_mp3(after->record)) << after->record.speech;
    EXPECT_TRUE(speaker.wait_for(&SimSpeaker::daemon_lines, [](const std::string& line) {
        return line.find("notify_service_mediaplayer looked up MediaPlayer_Service again: pid ") != std::string::npos;
    })) << speaker.diagnostics();
}

// Another program took the speech file's path in /tmp with something the
// daemon cannot replace: the speech goes to the daemon's own directory, and
// the player is handed that path.
TEST(HostilePeers, ASpeechFilePathTakenByADirectoryStillLetsEveryAnswerBeSpoken)
{
    SpeakerOptions options;
    options.tmp_directories = {"tts_file.mp3"};
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));

    for (const std::string dialog : {"first", "second"}) {
        SCOPED_TRACE(dialog);
        const auto answered = answer_dialog(speaker, dialog, R"({"serviceType":"chat","answer":{"content":"在"}})");
        ASSERT_TRUE(answered) << speaker.diagnostics();
        EXPECT_EQ(answered->record.tts, "/run/parlomat/tts_file.mp3");
        EXPECT_TRUE(decodes_as_mp3(answered->record)) << answered->record.speech;
    }
    EXPECT_TRUE(
        messages_in_order(speaker, {"publish_file rename to /tmp/tts_file.mp3 failed: Is a directory; written to "
                                    "/run/parlomat/tts_file.mp3 instead"}));
}

// A FIFO with no reader at the event log's path would block the first event
// for good, and with it the wake-up and the stop.
TEST(HostilePeers, AFifoAtTheEventLogPathHoldsUpNeitherTheDialogsNorTheStop)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));
    ASSERT_EQ(::mkfifo(speaker.path("data/log_app.txt").c_str(), 0644), 0);

    const auto answered = answer_dialog(speaker, "fifo", R"({"serviceType":"chat","answer":{"content":"在"}})");
    ASSERT_TRUE(answered) << speaker.diagnostics();
    EXPECT_EQ(answered->record.tts, k_speech_file);
    EXPECT_TRUE(messages_in_order(speaker, {"log_info event wakeup not written to /data/log_app.txt: open failed: "
                                            "No such device or address"}));
    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();
}

}  // namespace
}  // namespace kuv::e2e
