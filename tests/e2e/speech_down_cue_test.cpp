// speech_down_cue through the real daemon and the stand-in speech service
// taken down: the answers' records while it fails, the answers that leave it
// alone, a cache hit meanwhile, the probe after the pause and the recovery,
// the status line; without the cue file a default prompt; with the setting
// off the default prompts as always.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

constexpr std::chrono::milliseconds k_pause_and_more{45000};

std::string chat(const std::string& text)
{
    return R"({"serviceType":"chat","answer":{"content":")" + text + R"("}})";
}

std::string cue()
{
    return resource_dir() + "/speech_unavailable.mp3";
}

// The answer's record, with the ring's speaking pattern posted before it.
::testing::AssertionResult answered_with(SimSpeaker& speaker, const AnsweredDialog& dialog, const std::string& tts)
{
    if (dialog.record.op != op::play || dialog.record.tts != tts || dialog.record.volume != 90) {
        return ::testing::AssertionFailure() << "the answer's record is " << dialog.record.raw;
    }
    if (!ring_pattern_after(speaker, dialog.semantics_ns, k_led_speaking)) {
        return ::testing::AssertionFailure() << "no speaking ring after the semantic result";
    }
    return ::testing::AssertionSuccess();
}

TEST(SpeechDownCue, TheCueTellsOfTheFailureAndTheServiceIsLeftAloneUntilItsProbe)
{
    test::NotifyListener manager(test::make_temp_dir("/tmp/notify-") + "/notify");
    SpeakerOptions options = with_settings({"speech_down_cue"});
    options.notify_socket = manager.address();
    options.speech_cache_bytes = 1u << 20;
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));
    ASSERT_TRUE(manager.until("STATUS=idle")) << speaker.diagnostics();
    // Each answer's status read as it comes: the socket's queue is short.
    const auto status_after_answer = [&](const std::string& speaking) {
        return manager.until("STATUS=" + speaking).has_value();
    };

    const auto kept = answer_dialog(speaker, "kept", chat("今天晴。"));
    ASSERT_TRUE(kept) << speaker.diagnostics();
    EXPECT_TRUE(answered_with(speaker, *kept, k_speech_file));
    EXPECT_TRUE(decodes_as_mp3(kept->record));
    EXPECT_TRUE(status_after_answer("speaking"));

    speaker.set_tts_mode("down");
    for (const char* dialog_id : {"fail-1", "fail-2"}) {
        SCOPED_TRACE(dialog_id);
        const auto failed = answer_dialog(speaker, dialog_id, chat(std::string("回答") + dialog_id));
        ASSERT_TRUE(failed) << speaker.diagnostics();
        EXPECT_TRUE(answered_with(speaker, *failed, cue()));
        EXPECT_TRUE(decodes_as_mp3(failed->record)) << failed->record.speech;
        // Down once two have failed in a row.
        EXPECT_TRUE(
            status_after_answer(dialog_id == std::string("fail-1") ? "speaking" : "speaking (speech service down)"));
    }
    EXPECT_EQ(speech_requests(speaker).size(), 3u);

    // Left alone: the cue at once, and nothing reaches the service, which is
    // back meanwhile; the answer heard before is spoken from the cache.
    speaker.set_tts_mode("normal");
    for (const char* dialog_id : {"skip-1", "skip-2"}) {
        SCOPED_TRACE(dialog_id);
        const auto skipped = answer_dialog(speaker, dialog_id, chat(std::string("回答") + dialog_id));
        ASSERT_TRUE(skipped) << speaker.diagnostics();
        EXPECT_TRUE(answered_with(speaker, *skipped, cue()));
        EXPECT_TRUE(status_after_answer("speaking (speech service down)"));
    }
    const auto hit = answer_dialog(speaker, "hit", chat("今天晴。"));
    ASSERT_TRUE(hit) << speaker.diagnostics();
    EXPECT_TRUE(answered_with(speaker, *hit, k_speech_file));
    EXPECT_TRUE(decodes_as_mp3(hit->record));
    EXPECT_TRUE(status_after_answer("speaking (speech service down)"));
    EXPECT_EQ(speech_requests(speaker).size(), 3u) << "a request reached the service while it was left alone";

    // After the pause one answer probes, and the service answers.
    int tries = 0;
    const auto probe = test::eventually_while(
        [&]() -> std::optional<AnsweredDialog> {
            auto answer = answer_dialog(speaker, "probe-" + std::to_string(++tries), chat("现在呢？"));
            const bool spoken = answer && answer->record.tts == k_speech_file;
            if (answer &&
                !status_after_answer(spoken ? "speaking (speech service back)" : "speaking (speech service down)")) {
                ADD_FAILURE() << "no status for " << answer->record.raw;
            }
            return spoken ? answer : std::nullopt;
        },
        [&] { return speaker.running(); }, k_pause_and_more, std::chrono::milliseconds(2000));
    ASSERT_TRUE(probe) << speaker.diagnostics();
    EXPECT_TRUE(decodes_as_mp3(probe->record));
    EXPECT_EQ(speech_requests(speaker).size(), 4u);

    const std::vector<std::string> messages = debug_messages(speaker);
    const auto said = [&](const std::string& part) {
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.find(part) != std::string::npos; });
    };
    EXPECT_EQ(said("the speech service is down after 2 failed syntheses in a row"), 1);
    EXPECT_EQ(said("the speech service answers again"), 1);
    EXPECT_EQ(said("still down"), 0);
}

TEST(SpeechDownCue, WithoutTheCueFileADefaultPromptAndOneLineSayWhy)
{
    const std::string resources = test::make_temp_dir(::testing::TempDir() + "prompts-");
    for (const auto& entry : std::filesystem::directory_iterator(resource_dir())) {
        if (entry.path().filename() != "speech_unavailable.mp3") {
            std::filesystem::copy_file(entry.path(), resources + "/" + entry.path().filename().string());
        }
    }
    SpeakerOptions options = with_settings({"speech_down_cue"});
    options.resources = resources;
    options.tts_mode = "status=503";
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));
    const auto answer = answer_dialog(speaker, "missing", chat("你好"));
    ASSERT_TRUE(answer) << speaker.diagnostics();
    EXPECT_TRUE(starts_with(answer->record.tts, resources + "/default_")) << answer->record.raw;
    EXPECT_TRUE(lines_in_order(answer->messages, {"play_audio the speech synthesis failed but " + resources +
                                                  "/speech_unavailable.mp3 is missing: a default prompt instead"}));
    std::filesystem::remove_all(resources);
}

// Off, a failed synthesis plays a default prompt, and every answer asks the
// service.
TEST(SpeechDownCue, OffEveryFailedAnswerAsksTheServiceAndPlaysADefaultPrompt)
{
    SpeakerOptions options;
    options.tts_mode = "down";
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));
    for (const char* dialog_id : {"off-1", "off-2", "off-3"}) {
        SCOPED_TRACE(dialog_id);
        const auto answer = answer_dialog(speaker, dialog_id, chat("你好"));
        ASSERT_TRUE(answer) << speaker.diagnostics();
        EXPECT_TRUE(is_default_prompt(answer->record.tts)) << answer->record.raw;
    }
    EXPECT_EQ(speech_requests(speaker).size(), 3u);
    EXPECT_FALSE(daemon_said(speaker, "speech_unavailable"));
    EXPECT_FALSE(daemon_said(speaker, "the speech service"));
}

}  // namespace
}  // namespace kuv::e2e
