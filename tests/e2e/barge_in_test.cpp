// A wake-up while an answer is being synthesised, with the setting barge_in
// and without it. The answer's semantic result comes on the engine's first
// pipe, whose thread then runs the whole answer, synthesis included; the
// wake-ups come on the engine's second pipe, from a thread of their own, as
// the engine's threads may call back at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/sim_speaker/dialog_driver.h"
#include "tests/support/sim_speaker/sim_speaker.h"
#include "tests/support/sim_speaker/speaker_settings.h"

namespace kuv::e2e {
namespace {

const std::string k_answer = R"({"serviceType":"chat","answer":{"content":"你好"}})";
constexpr int k_old_angle = 30;
// Past the speech client's limit of 5 s.
const std::string k_beyond_the_limit = "slow=20000";

std::string wakeup_at(const std::string& dialog_id, int angle, int delay_ms = 0)
{
    return std::to_string(delay_ms) + " wakeup " + dialog_id + " 小酷小酷 " + std::to_string(angle);
}

std::size_t count_of(const std::vector<AppLogEntry>& log, const std::string& type)
{
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const AppLogEntry& entry) { return entry.type == type; }));
}

bool is_ack(const MediaJournalEntry& record)
{
    return record.op == op::wakeup;
}

std::size_t acks_in(const std::vector<MediaJournalEntry>& records)
{
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), is_ack));
}

template <class Entry>
std::vector<Entry> from(std::vector<Entry> entries, std::size_t first)
{
    entries.erase(entries.begin(), entries.begin() + static_cast<long>(std::min(first, entries.size())));
    return entries;
}

// Where a speaker's journals and logs stood when a case began: each case
// reads only what came after.
struct Mark {
    std::size_t records = 0;
    std::size_t led = 0;
    std::size_t events = 0;
    std::size_t abandoned = 0;
    std::size_t messages = 0;

    static Mark of(const SimSpeaker& speaker)
    {
        const std::vector<std::string> messages = debug_messages(speaker);
        return {speaker.media_journal().size(), speaker.led_journal().size(), speaker.app_log().size(),
                messages_starting(messages, daemon_lines::k_answer_abandoned), messages.size()};
    }
};

// The old dialog: wake-up, end of speech, semantic result, on the first
// pipe. Returns once its answer's synthesis has begun.
::testing::AssertionResult answer_in_progress(SimSpeaker& speaker, const std::string& dialog_id, const Mark& mark)
{
    speaker.say(
        {wakeup_at(dialog_id, k_old_angle), event_line(dialog_id, "VAD VAD_END"), semantics_line(dialog_id, k_answer)});
    if (!eventually(
            [&] { return count_of(from(speaker.app_log(), mark.events), daemon_lines::k_before_speech) == 1; })) {
        return ::testing::AssertionFailure() << "the answer's synthesis never began\n" << speaker.diagnostics();
    }
    return ::testing::AssertionSuccess();
}

// Once the old answer is over (abandoned or posted) and every wake-up has its
// acknowledgement.
::testing::AssertionResult settled(SimSpeaker& speaker, const Mark& mark, std::size_t wakeups)
{
    const bool over = eventually([&] {
        return count_of(from(speaker.app_log(), mark.events), daemon_lines::k_finish_parsing) == 1 &&
               acks_in(from(speaker.media_journal(), mark.records)) >= wakeups + 1;
    });
    if (!over) {
        return ::testing::AssertionFailure() << "the answer or an acknowledgement never came\n"
                                             << speaker.diagnostics();
    }
    return ::testing::AssertionSuccess();
}

// Whether the ring comes to end, of what it got since `mark`, listening at
// `angle`.
bool ring_ends_listening_at(const SimSpeaker& speaker, const Mark& mark, int angle)
{
    return eventually([&] {
        const auto led = from(speaker.led_journal(), mark.led);
        return !led.empty() && led.back().type == k_led_listen && led.back().value == angle;
    });
}

// A later answer's speech file is whole. Returns once its interpretation
// has ended too: its "finish parsing" follows the post, and one that came
// after the next case's mark would count as that case's.
void expect_a_whole_later_answer(SimSpeaker& speaker, const std::string& later_id)
{
    speaker.set_tts_mode("normal");
    const std::size_t events = speaker.app_log().size();
    const auto later = answer_dialog(speaker, later_id, k_answer);
    ASSERT_TRUE(later) << speaker.diagnostics();
    EXPECT_EQ(later->record.op, op::play);
    EXPECT_EQ(later->record.tts, k_speech_file);
    EXPECT_TRUE(decodes_as_mp3(later->record)) << later->record.speech;
    ASSERT_TRUE(eventually([&] {
        return count_of(from(speaker.app_log(), events), daemon_lines::k_finish_parsing) == 1;
    })) << speaker.diagnostics();
}

struct BargeCase {
    std::string name;
    std::string tts_mode;
    // Delays of the wake-ups after the synthesis began, each after the one
    // before, and the angles they come from.
    std::vector<int> delays_ms;
    std::vector<int> angles;
};

const std::vector<BargeCase> k_cases = {
    {"into_the_limit", k_beyond_the_limit, {1000}, {200}},
    {"slow_success", "slow=1500", {500}, {210}},
    {"two_in_a_row", k_beyond_the_limit, {500, 100}, {220, 230}},
};

std::vector<std::string> wakeup_lines(const BargeCase& c)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.delays_ms.size(); ++i) {
        lines.push_back(wakeup_at(c.name + "-new-" + std::to_string(i), c.angles[i], c.delays_ms[i]));
    }
    return lines;
}

// With barge_in, each wake-up is acknowledged, the old answer posts nothing
// at all (no speech, no default prompt, no speaking ring), and says so in
// the event log and in one debug line.
TEST(BargeIn, AWakeupDuringASynthesisAbandonsTheAnswer)
{
    SimSpeaker speaker(with_settings({"barge_in"}));
    ASSERT_TRUE(start_settled(speaker));
    for (const BargeCase& c : k_cases) {
        SCOPED_TRACE(c.name);
        speaker.set_tts_mode(c.tts_mode);
        const Mark mark = Mark::of(speaker);
        ASSERT_TRUE(answer_in_progress(speaker, c.name, mark));
        speaker.say_on_second_thread(wakeup_lines(c));
        ASSERT_TRUE(settled(speaker, mark, c.delays_ms.size()));

        const auto records = from(speaker.media_journal(), mark.records);
        EXPECT_EQ(acks_in(records), c.delays_ms.size() + 1) << speaker.diagnostics();
        EXPECT_TRUE(std::all_of(records.begin(), records.end(), is_ack)) << "the old answer posted a record";
        const auto led = from(speaker.led_journal(), mark.led);
        EXPECT_TRUE(std::none_of(led.begin(), led.end(), [](const LedJournalEntry& entry) {
            return entry.type == k_led_mode && entry.value == k_led_speaking;
        })) << "the old answer showed the speaking ring";
        const auto events = from(speaker.app_log(), mark.events);
        const auto after_speech = std::find_if(events.begin(), events.end(), [](const AppLogEntry& entry) {
            return entry.type == daemon_lines::k_after_speech;
        });
        ASSERT_NE(after_speech, events.end());
        EXPECT_EQ(after_speech->append, daemon_lines::k_abandoned_note);
        EXPECT_EQ(count_of(events, daemon_lines::k_before_player_post), 0u);
        EXPECT_EQ(messages_starting(speaker, daemon_lines::k_answer_abandoned), mark.abandoned + 1);
        EXPECT_TRUE(ring_ends_listening_at(speaker, mark, c.angles.back())) << speaker.diagnostics();
        expect_a_whole_later_answer(speaker, c.name + "-later");
    }
}

// Where in `messages` the first player post of operation `op` is, and the
// last; none when there is none.
std::optional<std::pair<std::size_t, std::size_t>> player_posts_of(const std::vector<std::string>& messages, int op)
{
    const std::string post = daemon_lines::k_player_post + std::to_string(op) + " ";
    std::optional<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (starts_with(messages[i], post)) {
            found = std::make_pair(found ? found->first : i, i);
        }
    }
    return found;
}

// Without the setting the wake-up waits for the answer, as it always did:
// the answer (or, past the limit, a default prompt) is posted first, and the
// acknowledgement only after the synthesis has ended. The player's stand-in
// reads its one mailbox when it is signalled, so two posts a moment apart
// may reach it as one, the later record: the order of the posts is read
// from the daemon's own lines, and the records show what the player got.
TEST(BargeIn, WithoutTheSettingAWakeupWaitsForTheAnswer)
{
    struct OffCase {
        BargeCase wakeup;
        std::chrono::milliseconds synthesis;
        bool spoken;
    };
    const std::vector<OffCase> cases = {
        {k_cases[0], std::chrono::seconds(5), false},
        {k_cases[1], std::chrono::milliseconds(1500), true},
    };
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));
    for (const OffCase& c : cases) {
        SCOPED_TRACE(c.wakeup.name);
        speaker.set_tts_mode(c.wakeup.tts_mode);
        const Mark mark = Mark::of(speaker);
        ASSERT_TRUE(answer_in_progress(speaker, c.wakeup.name, mark));
        speaker.say_on_second_thread(wakeup_lines(c.wakeup));
        ASSERT_TRUE(settled(speaker, mark, 1));

        const auto messages = from(debug_messages(speaker), mark.messages);
        const auto answer = player_posts_of(messages, op::play);
        const auto acks = player_posts_of(messages, op::wakeup);
        ASSERT_TRUE(answer && acks) << speaker.diagnostics();
        EXPECT_LT(acks->first, answer->first) << "the old dialog's acknowledgement";
        EXPECT_LT(answer->second, acks->second) << "the new acknowledgement came before the old answer";
        const auto records = from(speaker.media_journal(), mark.records);
        ASSERT_GE(records.size(), 2u) << speaker.diagnostics();
        ASSERT_LE(records.size(), 3u) << speaker.diagnostics();
        EXPECT_TRUE(is_ack(records.front()));
        EXPECT_TRUE(is_ack(records.back()));
        if (records.size() == 3) {
            EXPECT_EQ(records[1].op, op::play);
            EXPECT_TRUE(c.spoken ? decodes_as_mp3(records[1]) && records[1].tts == k_speech_file
                                 : is_default_prompt(records[1].tts))
                << records[1].tts;
        }
        const auto& ack = records.back();
        const auto result = callback_of(speaker, c.wakeup.name, k_semantics);
        ASSERT_TRUE(result);
        // The acknowledgement cannot come before the synthesis has ended.
        EXPECT_GE(ack.mono_ns - result->mono_ns,
                  static_cast<std::uint64_t>(std::chrono::nanoseconds(c.synthesis).count()));
        const auto events = from(speaker.app_log(), mark.events);
        EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const AppLogEntry& entry) {
            return entry.append.find(daemon_lines::k_abandoned_note) != std::string::npos;
        }));
        EXPECT_EQ(messages_starting(speaker, daemon_lines::k_answer_abandoned), 0u);
        EXPECT_TRUE(ring_ends_listening_at(speaker, mark, c.wakeup.angles.back())) << speaker.diagnostics();
        expect_a_whole_later_answer(speaker, c.wakeup.name + "-later");
    }
}

// The hand-over: wake-ups at random moments from the semantic result to a
// little past its synthesis. Whichever comes first, each wake-up has one
// acknowledgement, the old answer is either posted before it or not at all,
// and the ring ends listening at the new angle.
TEST(BargeIn, AWakeupAtAnyMomentOfTheHandOverIsAcknowledgedOnceAndLast)
{
    constexpr int k_runs = 200;
    constexpr int k_synthesis_ms = 50;
    constexpr int k_result_delay_ms = 20;
    SimSpeaker speaker(with_settings({"barge_in"}));
    ASSERT_TRUE(start_settled(speaker));
    speaker.set_tts_mode("slow=" + std::to_string(k_synthesis_ms));
    std::mt19937 random(std::random_device{}());
    // The synthesis takes the service's wait and its speaking of the text.
    std::uniform_int_distribution<int> offsets(0, 3 * k_synthesis_ms);
    int posted = 0;
    for (int run = 0; run < k_runs; ++run) {
        const std::string old_id = "race-" + std::to_string(run);
        const int angle = 100 + run;
        const int offset = offsets(random);
        SCOPED_TRACE(old_id + " offset " + std::to_string(offset) + " ms");
        const Mark mark = Mark::of(speaker);
        const std::size_t answers_before = count_of(speaker.app_log(), daemon_lines::k_finish_parsing);
        const std::size_t dropped_before = messages_starting(speaker, daemon_lines::k_old_dialog_dropped);
        speaker.say({wakeup_at(old_id, k_old_angle), semantics_line(old_id, k_answer, k_result_delay_ms)});
        speaker.say_on_second_thread({wakeup_at(old_id + "-new", angle, k_result_delay_ms + offset)});
        // The old result is either answered or, when the new wake-up came
        // first, dropped.
        ASSERT_TRUE(eventually([&] {
            return count_of(speaker.app_log(), daemon_lines::k_finish_parsing) +
                           messages_starting(speaker, daemon_lines::k_old_dialog_dropped) ==
                       answers_before + dropped_before + 1 &&
                   acks_in(from(speaker.media_journal(), mark.records)) == 2;
        })) << speaker.diagnostics();

        const auto records = from(speaker.media_journal(), mark.records);
        ASSERT_GE(records.size(), 2u);
        EXPECT_TRUE(is_ack(records.front()));
        EXPECT_TRUE(is_ack(records.back())) << "the old answer was posted after the new acknowledgement";
        ASSERT_LE(records.size(), 3u) << speaker.diagnostics();
        if (records.size() == 3) {
            ++posted;
            EXPECT_EQ(records[1].op, op::play);
            EXPECT_TRUE(decodes_as_mp3(records[1])) << records[1].speech;
        }
        EXPECT_TRUE(ring_ends_listening_at(speaker, mark, angle)) << speaker.diagnostics();
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    RecordProperty("old_answers_posted", posted);
    expect_a_whole_later_answer(speaker, "race-later");
}

}  // namespace
}  // namespace kuv::e2e
