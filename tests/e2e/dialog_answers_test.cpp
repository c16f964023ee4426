// Whole dialogs through the real daemon, from the wake word to what the media
// player is told: spoken answers, songs, player operations, and the default
// prompt for results the daemon cannot use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

// Runs one chat dialog and checks it from three sides: the record the player got, the pattern the
// LED service got, and the order of the daemon's own log lines.
TEST(DialogAnswers, ChatAnswerIsSpokenUnderTheSpeakingRing)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));

    const auto dialog = answer_dialog(speaker, "chat-1", R"({"serviceType":"chat","answer":{"content":"你好"}})");
    // The ASSERT leaves the test when no dialog came back, so the dereferences below are reached
    // only with a value.
    ASSERT_TRUE(dialog) << speaker.diagnostics();

    EXPECT_EQ(dialog->record.op, op::play);
    EXPECT_EQ(dialog->record.tts, k_speech_file);
    EXPECT_EQ(dialog->record.content, "");
    EXPECT_EQ(dialog->record.volume, 90);
    EXPECT_TRUE(decodes_as_mp3(dialog->record)) << dialog->record.speech;
    EXPECT_TRUE(ring_pattern_after(speaker, dialog->semantics_ns, k_led_speaking))
        << "the LED service never got the speaking pattern";
    // The order is part of the check: text announced, ring switched, then the player told. In the
    // player line, 1 is the play operation and 90 the volume; the two spaces between the file and
    // the volume are there because the content field between them is empty.
    EXPECT_TRUE(lines_in_order(dialog->messages, {daemon_lines::k_speaking + "你好", daemon_lines::k_led_post + "0 5",
                                                  daemon_lines::k_player_post + "1 /tmp/tts_file.mp3  90 "}));
}

// When the answer cannot be synthesized, the player gets one of the default
// prompts instead, and the ring still speaks. Each mode is one dialog in
// one speaker; the slow one comes last, so that its late reply holds up
// nothing after it. Without a speech service at all, the same.
TEST(DialogAnswers, SynthesisThatFailsGetsADefaultPrompt)
{
    // An ASSERT in a lambda returns from the lambda only, not from the test, so a caller that goes
    // on afterwards has to look at HasFatalFailure itself.
    const auto expect_default_prompt = [](SimSpeaker& speaker, const std::string& name) {
        const auto dialog = answer_dialog(speaker, name, R"({"serviceType":"chat","answer":{"content":"你好"}})");
        ASSERT_TRUE(dialog) << speaker.diagnostics();
        EXPECT_EQ(dialog->record.op, op::play);
        EXPECT_TRUE(is_default_prompt(dialog->record.tts)) << dialog->record.tts;
        EXPECT_TRUE(decodes_as_mp3(dialog->record)) << dialog->record.speech;
        // The text is still expected in the log although no speech came of it; only the file
        // handed to the player differs from a normal answer.
        EXPECT_TRUE(speaks(dialog->messages, "你好"));
        // A size of 0 shows that synthesis was tried and gave nothing, and that this was known
        // before the ring was set to speak.
        EXPECT_TRUE(lines_in_order(dialog->messages,
                                   {"play_audio after tts. audio_tts size=0", daemon_lines::k_led_post + "0 5"}));
    };
    struct Case {
        const char* name;
        const char* mode;
    };
    // The last row's 6500 ms reply overshoots the five seconds in its name by 1.5 s, enough to
    // tell a late answer from one that is just in time.
    const std::vector<Case> cases = {
        {"not-audio", "content-type=text/html"},
        {"empty", "fixed-body=0"},
        {"slower-than-5-s", "slow=6500"},
    };
    SpeakerOptions options;
    // The speaker starts with a working speech service; the loop then switches the mode while the
    // speaker runs, so no restart lies between the cases.
    options.tts_mode = "normal";
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        speaker.set_tts_mode(c.mode);
        expect_default_prompt(speaker, c.name);
        // Stops at the first case that got no dialog, since the next one would run in a speaker
        // already in an unknown state.
        ASSERT_FALSE(HasFatalFailure());
    }

    // The loop's traces ended with their iterations; this one lasts to the end of the test and
    // labels the failures of the second speaker.
    SCOPED_TRACE("service down");
    SpeakerOptions without_service;
    without_service.with_tts = false;
    SimSpeaker speaker_without(without_service);
    ASSERT_TRUE(start_settled(speaker_without));
    expect_default_prompt(speaker_without, "no-service");
}

// Answering a dialog ends its session: the 12-second time-out never comes.
// A network status line well after it is the marker that the time-out, had
// it been left armed, would have come by then.
TEST(DialogAnswers, AnAnsweredDialogsSessionNeverTimesOut)
{
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));
    const auto dialog = answer_dialog(speaker, "answered", R"({"serviceType":"chat","answer":{"content":"好"}})");
    ASSERT_TRUE(dialog) << speaker.diagnostics();

    // The wake-up came before the answer, so a marker 15000 ms from now lies at least 3 s past the
    // 12 s time-out.
    speaker.say({"15000 status RECOVERED marker"});
    // The limit has to exceed the marker's own 15 s delay; 40 s leaves 25 s for a loaded machine.
    const auto marker = speaker.wait_for(
        &SimSpeaker::engine_journal, [](const EngineJournalEntry& entry) { return entry.name == "net_status"; },
        std::chrono::seconds(40));
    ASSERT_TRUE(marker) << speaker.diagnostics();
    // The journal shows only that the engine made the callback. The daemon's log line shows that
    // it was handled, and only then do the checks for absence below mean anything.
    ASSERT_TRUE(messages_in_order(speaker, {"net_status_cb code=7 Msg=marker"})) << speaker.diagnostics();

    // The predicate accepts any record, so whatever reached the player after the answer's own time
    // stamp fails the test.
    EXPECT_FALSE(first_after(speaker.media_journal(), dialog->record.mono_ns, [](const MediaJournalEntry&) {
        return true;
    })) << "the player got a record after the answer";
    // Searches the whole log, because dialog->messages was collected before the wait.
    EXPECT_FALSE(lines_in_order(debug_messages(speaker), {daemon_lines::k_session_timed_out}));
}

// One dialog each, in this order in one speaker: each volume step shows in
// its own record and in the ones after it.
TEST(DialogAnswers, SongsAndPlayerOperationsReachThePlayerAfterTheirSpokenText)
{
    struct Case {
        const char* name;
        const char* semantics;
        int op;
        const char* content;
        const char* spoken;
        int volume;
    };
    // Row order matters: the volume carries over, 90 up to 109 and then down to 92, so a row
    // placed after "louder" needs another volume. In "song-list" the entry without a url is passed
    // over for the second one. "PAUSE" shows that the operation's case does not matter. The spoken
    // text is the song's own text where there is one, otherwise "好的," and the query, as in
    // "new-song-untitled".
    const std::vector<Case> cases = {
        {"song", R"({"serviceType":"music","answer":{"url":"http://music.test/1.mp3","text":"月亮代表我的心"}})",
         op::play, "http://music.test/1.mp3", "月亮代表我的心", 90},
        {"song-list",
         R"({"serviceType":"music","answer":[{"text":"无链接"},{"url":"http://music.test/2.mp3","text":"甜蜜蜜"}]})",
         op::play, "http://music.test/2.mp3", "甜蜜蜜", 90},
        {"no-song", R"({"serviceType":"music","answer":null})", op::play, "", "服务器返回结果错误", 90},
        {"pause", R"({"serviceType":"smartHome","operation":"PAUSE","query":"暂停播放"})", op::pause, "",
         "好的,暂停播放", 90},
        {"next-song",
         R"({"serviceType":"smartHome","operation":"next","query":"下一首","answer":{"url":"http://music.test/3.mp3","text":"后来"}})",
         op::play_next, "http://music.test/3.mp3", "后来", 90},
        {"next-without-song", R"({"serviceType":"smartHome","operation":"next","query":"下一首","answer":null})",
         op::play_next, "", "好的,下一首", 90},
        {"unknown-operation", R"({"serviceType":"smartHome","operation":"shuffle","query":"随机播放"})", op::play, "",
         "好的,随机播放", 90},
        {"continue", R"({"serviceType":"smartHome","operation":"continue","query":"继续"})", op::resume, "",
         "好的,继续", 90},
        {"stop", R"({"serviceType":"smartHome","operation":"stop","query":"停止"})", op::stop, "", "好的,停止", 90},
        {"previous-song",
         R"({"serviceType":"smartHome","operation":"previous","query":"上一首","answer":[{"url":"http://music.test/0.mp3","text":"从前"}]})",
         op::play_previous, "http://music.test/0.mp3", "从前", 90},
        {"new-song",
         R"({"serviceType":"smartHome","operation":"newsongplay","query":"换一首","answer":{"url":"http://music.test/4.mp3","text":"新歌"}})",
         op::play, "http://music.test/4.mp3", "新歌", 90},
        {"new-song-untitled",
         R"({"serviceType":"smartHome","operation":"newsongplay","query":"换一首","answer":{"url":"http://music.test/5.mp3"}})",
         op::play, "http://music.test/5.mp3", "好的,换一首", 90},
        {"louder", R"({"serviceType":"smartHome","operation":"upvolume","query":"大声点"})", op::volume_up, "",
         "好的,大声点", 109},
        {"quieter", R"({"serviceType":"smartHome","operation":"downvolume","query":"小声点"})", op::volume_down, "",
         "好的,小声点", 92},
    };

    SimSpeaker speaker;
    answer_each(speaker, cases, [](const Case& c, const AnsweredDialog& dialog) {
        EXPECT_EQ(dialog.record.op, c.op);
        EXPECT_EQ(dialog.record.content, c.content);
        EXPECT_EQ(dialog.record.volume, c.volume);
        // Holds for "no-song" and "unknown-operation" too: they get synthesized speech, not a
        // default prompt.
        EXPECT_EQ(dialog.record.tts, k_speech_file);
        EXPECT_TRUE(decodes_as_mp3(dialog.record)) << dialog.record.speech;
        EXPECT_TRUE(speaks(dialog.messages, c.spoken));
    });
}

// Each row is one dialog in one speaker; the good dialog after them shows
// that the daemon still answers.
TEST(DialogAnswers, UnknownAndMalformedResultsGetADefaultPromptAndTheDaemonAnswersOn)
{
    // There are no expected values here, because every row must end in the same reaction.
    struct Case {
        const char* name;
        const char* semantics;
    };
    // Some rows are close to valid ones. "Music" fails on its capital letter, a known operation
    // fails without a query, and a chat array is judged by its first element, so the content in
    // the second does not help.
    const std::vector<Case> cases = {
        {"unknown-service", R"({"serviceType":"news","answer":{"content":"今日新闻"}})"},
        {"service-in-other-case", R"({"serviceType":"Music","answer":{"url":"http://music.test/1.mp3"}})"},
        {"answer-without-content", R"({"serviceType":"weather","answer":"晴"})"},
        {"first-of-array-without-content", R"({"serviceType":"chat","answer":[{"text":"一"},{"content":"二"}]})"},
        {"empty-text", ""},
        {"not-json", R"({"serviceType":"chat","answer":)"},
        {"top-level-array", R"(["chat"])"},
        {"no-service-type", R"({"answer":{"content":"你好"}})"},
        {"service-type-number", R"({"serviceType":1,"answer":{"content":"你好"}})"},
        {"smart-home-without-query", R"({"serviceType":"smartHome","operation":"pause"})"},
        {"operation-number", R"({"serviceType":"smartHome","operation":5,"query":"暂停"})"},
        {"content-number", R"({"serviceType":"chat","answer":{"content":42}})"},
        {"url-number", R"({"serviceType":"music","answer":{"url":7,"text":"后来"}})"},
        {"text-object", R"({"serviceType":"music","answer":{"url":"http://music.test/1.mp3","text":{"t":"后来"}}})"},
    };

    SimSpeaker speaker;
    answer_each(speaker, cases, [](const Case&, const AnsweredDialog& dialog) {
        EXPECT_EQ(dialog.record.op, op::play);
        EXPECT_TRUE(is_default_prompt(dialog.record.tts)) << dialog.record.tts;
        // Rows that carry a usable url must not pass it on either: the prompt plays without a
        // song.
        EXPECT_EQ(dialog.record.content, "");
        EXPECT_TRUE(decodes_as_mp3(dialog.record)) << dialog.record.speech;
        EXPECT_TRUE(lines_in_order(dialog.messages, {daemon_lines::k_led_post + "0 5"}));
        // Left unanswered, the session's time-out would play a prompt too.
        EXPECT_FALSE(lines_in_order(dialog.messages, {daemon_lines::k_session_timed_out}));
    });
    // A fatal failure inside answer_each does not end this test by itself.
    ASSERT_FALSE(HasFatalFailure());

    // The counterpart of "first-of-array-without-content": here the first element has content, so
    // the array form is spoken.
    const auto answered = answer_dialog(speaker, "good", R"({"serviceType":"chat","answer":[{"content":"还在"}]})");
    ASSERT_TRUE(answered) << speaker.diagnostics();
    EXPECT_EQ(answered->record.op, op::play);
    // The speech file instead of a prompt shows that synthesis still works after the bad results.
    EXPECT_EQ(answered->record.tts, k_speech_file);
    EXPECT_TRUE(speaks(answered->messages, "还在"));
}

}  // namespace
}  // namespace kuv::e2e
