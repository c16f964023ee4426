// The speech cache in the simulated speaker: two dialogs in quick succession
// with the same answer ask the speech service once, and the second answer is
// posted as the first was. Without the cache both ask, and the event log is
// what it always was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

const std::string k_semantics = R"({"serviceType":"chat","answer":{"content":"今天北京晴，最高气温二十五度。"}})";

std::vector<MediaJournalEntry> answers(const SimSpeaker& speaker)
{
    std::vector<MediaJournalEntry> found;
    for (MediaJournalEntry& entry : speaker.media_journal()) {
        if (entry.op == op::play) {
            found.push_back(std::move(entry));
        }
    }
    return found;
}

std::vector<std::string> synthesis_notes(const SimSpeaker& speaker)
{
    std::vector<std::string> notes;
    for (const AppLogEntry& entry : speaker.app_log()) {
        if (entry.type == daemon_lines::k_after_speech) {
            notes.push_back(entry.append);
        }
    }
    return notes;
}

// The player's copies of the speech files it was given, in the order given.
std::vector<std::string> kept_speech(const SimSpeaker& speaker)
{
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(speaker.path("speech"))) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 13 && name.compare(name.size() - 13, 13, "-tts_file.mp3") == 0) {
            paths.push_back(entry.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> contents;
    for (const std::string& path : paths) {
        contents.push_back(test::read_file(path));
    }
    return contents;
}

TEST(SpeechCache, TwoQuickDialogsWithTheSameAnswerAskTheServiceOnlyWithoutTheCache)
{
    struct Case {
        const char* name;
        std::uint64_t cache_bytes;
        std::optional<std::string> settings;
        std::size_t requests;
        std::vector<std::string> notes;
    };
    const std::vector<std::string> miss_then_hit = {daemon_lines::k_speech_cache_miss,
                                                    daemon_lines::k_speech_cache_hit};
    const std::vector<Case> cases = {
        {"with the cache", 1u << 20, std::nullopt, 1, miss_then_hit},
        // The speaker gives the daemon its cache directory whenever it has
        // settings, as the unit does.
        {"with the cache from the settings file", 0, "[Speaker]\nspeech_cache_bytes=1M\n", 1, miss_then_hit},
        {"without the cache", 0, std::nullopt, 2, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeakerOptions options;
        // The service's 300 ms are what the second answer would wait.
        options.tts_mode = "slow=300";
        options.speech_cache_bytes = c.cache_bytes;
        options.settings = c.settings;
        SimSpeaker speaker(options);
        ASSERT_TRUE(start_settled(speaker));
        speaker.say({wakeup_line("quick-1"), event_line("quick-1", "VAD VAD_END", "", 100),
                     semantics_line("quick-1", k_semantics, 100), wakeup_line("quick-2", 20),
                     event_line("quick-2", "VAD VAD_END", "", 20), semantics_line("quick-2", k_semantics, 20)});
        // As long as the speaker's own waits: under a sanitizer on a loaded
        // machine two dialogs took longer than eventually's 10 s.
        ASSERT_TRUE(eventually([&] { return answers(speaker).size() == 2 && synthesis_notes(speaker).size() == 2; },
                               SimSpeaker::k_default_wait))
            << speaker.diagnostics();

        for (const MediaJournalEntry& answer : answers(speaker)) {
            EXPECT_EQ(answer.tts, k_speech_file);
            EXPECT_TRUE(decodes_as_mp3(answer)) << answer.speech;
        }
        EXPECT_EQ(speech_requests(speaker).size(), c.requests);
        EXPECT_EQ(synthesis_notes(speaker), c.notes);
        EXPECT_TRUE(messages_in_order(speaker, {daemon_lines::k_played, daemon_lines::k_played}));
        EXPECT_EQ(messages_starting(speaker, "cached_or_fetched from the speech cache: "), c.requests == 1 ? 1u : 0u);
        if (c.requests == 1) {
            const std::vector<std::string> kept = kept_speech(speaker);
            ASSERT_EQ(kept.size(), 2u);
            EXPECT_TRUE(kept[0] == kept[1]) << "the hit's speech file differs from the fetch's";
            EXPECT_EQ(std::distance(fs::directory_iterator(speaker.path("cache/speech")), fs::directory_iterator()), 1);
        } else {
            EXPECT_FALSE(fs::exists(speaker.path("cache")));
            EXPECT_EQ(messages_starting(speaker, "store "), 0u);
        }
        speaker.stop();
    }
}

}  // namespace
}  // namespace kuv::e2e
