// The demo's conversation (sim/scenarios/demo.scn, the one tools/demo plays)
// through the whole speaker, keys pressed as the demo presses them, and every
// reaction checked in the stand-ins' journals, dialog by dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/sim_speaker/sim_speaker.h"

namespace kuv::e2e {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path k_demo_scenario =
    std::filesystem::path(__FILE__).parent_path() / "../../sim/scenarios/demo.scn";
constexpr auto k_step_timeout = 60s;

// A "#key <delay_ms> <key>" or "#end <delay_ms>" line: a moment measured
// from the engine's playing of the scenario line before it.
struct ScriptStep {
    std::string what;  // the key, or "end"
    int delay_ms = 0;
    std::size_t engine_lines_before = 0;
    // The scenario lines between the step before and this one.
    std::vector<std::string> lines;
};

// The steps as the transcript tool reads them (python/parlomat_sim/journals.py), so
// that the scenario's script lines have one reader.
std::vector<ScriptStep> read_script_steps(const std::filesystem::path& scenario)
{
    test::ChildProcess reader({"/usr/bin/python3", "-B", PARLOMAT_SOURCE_DIR "/python/parlomat_sim/journals.py",
                               "script-steps", scenario.string()},
                              test::piped_output());
    std::vector<ScriptStep> steps;
    for (std::string line = reader.read_line(); !line.empty(); line = reader.read_line()) {
        const auto step = nlohmann::json::parse(line, nullptr, false);
        if (!step.is_object()) {
            break;
        }
        steps.push_back({step.value("what", ""), step.value("delay_ms", 0),
                         step.value("engine_lines_before", std::size_t{0}),
                         step.value("lines", std::vector<std::string>{})});
    }
    if (reader.wait() != 0) {
        return {};
    }
    return steps;
}

// The scenario line with its delay cut by what has already passed of it.
std::string with_delay_left(const std::string& line, std::chrono::steady_clock::time_point due)
{
    std::istringstream words(line);
    int delay_ms = 0;
    words >> delay_ms;
    std::string rest;
    std::getline(words, rest);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    return std::to_string(std::max<long long>(0, left.count())) + rest;
}

// When the engine started, then when it played each scenario line (a
// callback, or a line it could not read).
std::vector<std::uint64_t> engine_progress(const SimSpeaker& speaker)
{
    std::vector<std::uint64_t> stamps;
    for (const EngineJournalEntry& entry : speaker.engine_journal()) {
        if ((entry.kind == "call" && entry.name == "start_service") || entry.kind == "callback" ||
            entry.name == "bad_line") {
            stamps.push_back(entry.mono_ns);
        }
    }
    return stamps;
}

// When the engine played the line `engine_lines_before` scenario lines in
// (journal stamps and steady_clock are both CLOCK_MONOTONIC); nothing when
// the speaker ended or stalled before it.
std::optional<std::chrono::steady_clock::time_point> wait_for_line(SimSpeaker& speaker, std::size_t engine_lines_before)
{
    return test::eventually_while(
        [&]() -> std::optional<std::chrono::steady_clock::time_point> {
            const auto progress = engine_progress(speaker);
            if (progress.size() > engine_lines_before) {
                return std::chrono::steady_clock::time_point{std::chrono::nanoseconds(progress[engine_lines_before])};
            }
            return std::nullopt;
        },
        [&] { return speaker.running(); }, k_step_timeout, k_read_pace);
}

// How many times the key has shown its effect: the player's volume records
// for the volume keys, the engine's mute calls for the microphone key.
std::size_t key_effects(const SimSpeaker& speaker, const std::string& key)
{
    if (key == "micmute") {
        const auto journal = speaker.engine_journal();
        return static_cast<std::size_t>(std::count_if(
            journal.begin(), journal.end(),
            [](const EngineJournalEntry& entry) { return entry.kind == "call" && entry.name == "set_mute_mode"; }));
    }
    const int op = key == "volup" ? 7 : 8;
    const auto journal = speaker.media_journal();
    return static_cast<std::size_t>(
        std::count_if(journal.begin(), journal.end(), [op](const MediaJournalEntry& entry) { return entry.op == op; }));
}

// What one dialog made the stand-ins do, from its wake-up to the next one,
// in words short enough to compare whole.
struct Reactions {
    std::vector<std::string> ring;
    std::vector<std::string> player;
    std::vector<std::string> engine;

    bool operator==(const Reactions& other) const
    {
        return ring == other.ring && player == other.player && engine == other.engine;
    }
};

std::ostream& operator<<(std::ostream& out, const Reactions& reactions)
{
    const auto list = [&out](const char* name, const std::vector<std::string>& items) {
        out << "\n  " << name << ":";
        for (const std::string& item : items) {
            out << " [" << item << "]";
        }
    };
    list("ring", reactions.ring);
    list("player", reactions.player);
    list("engine", reactions.engine);
    return out;
}

std::string ring_words(const LedJournalEntry& entry)
{
    static const std::map<int, std::string> patterns = {
        {1, "dimmed"}, {4, "thinking"}, {5, "speaking"}, {9, "blue circle"}};
    if (entry.type == 2 && entry.value) {
        return "listening " + std::to_string(*entry.value);
    }
    if (entry.type == 0 && entry.value && patterns.count(*entry.value)) {
        return patterns.at(*entry.value);
    }
    return "record " + entry.raw;
}

// Prompts are named by their kind only, since the daemon picks one at random.
std::string speech_words(const MediaJournalEntry& entry)
{
    if (entry.tts.empty()) {
        return "";
    }
    const bool decodes = entry.speech.rfind("tts_mp3_ms=", 0) == 0 && entry.speech != "tts_mp3_ms=0";
    const std::string name = std::filesystem::path(entry.tts).filename();
    if (entry.tts == "/tmp/tts_file.mp3" && decodes) {
        return " speech";
    }
    if (name.rfind("wakeup_1_", 0) == 0 && decodes) {
        return " wake-up prompt";
    }
    if (name.rfind("default_", 0) == 0 && decodes) {
        return " default prompt";
    }
    return " " + entry.tts + " (" + entry.speech + ")";
}

std::string player_words(const MediaJournalEntry& entry)
{
    static const std::map<int, std::string> operations = {{0, "wakeup"},        {1, "play"},       {2, "play next"},
                                                          {3, "play previous"}, {5, "pause"},      {6, "resume"},
                                                          {7, "volume up"},     {8, "volume down"}};
    if (!entry.op || !operations.count(*entry.op) || !entry.volume) {
        return "record " + entry.raw;
    }
    std::string words = operations.at(*entry.op) + speech_words(entry);
    if (!entry.content.empty()) {
        words += " " + entry.content;
    }
    return words + " @" + std::to_string(*entry.volume);
}

std::string engine_words(const EngineJournalEntry& entry)
{
    if (entry.name == "set_mute_mode") {
        return "mute " + entry.field("mute").value_or("?");
    }
    return "stop listening";
}

// Each dialog's reactions by its id ("start-up" before the first wake-up).
// Every record belongs to the last wake-up before it.
std::map<std::string, Reactions> reactions_by_dialog(const SimSpeaker& speaker)
{
    std::vector<std::pair<std::uint64_t, std::string>> wakeups{{0, "start-up"}};
    for (const EngineJournalEntry& entry : speaker.engine_journal()) {
        if (entry.kind == "callback" && entry.name == "wakeup") {
            wakeups.emplace_back(entry.mono_ns, entry.field("dialog_id").value_or("?"));
        }
    }
    std::map<std::string, Reactions> reactions;
    const auto of_time = [&](std::uint64_t mono_ns) -> Reactions& {
        auto dialog = wakeups.begin();
        while (std::next(dialog) != wakeups.end() && std::next(dialog)->first <= mono_ns) {
            ++dialog;
        }
        return reactions[dialog->second];
    };
    for (const LedJournalEntry& entry : speaker.led_journal()) {
        of_time(entry.mono_ns).ring.push_back(ring_words(entry));
    }
    for (const MediaJournalEntry& entry : speaker.media_journal()) {
        of_time(entry.mono_ns).player.push_back(player_words(entry));
    }
    for (const EngineJournalEntry& entry : speaker.engine_journal()) {
        if (entry.kind == "call" && (entry.name == "set_unwakeup_status" || entry.name == "set_mute_mode")) {
            of_time(entry.mono_ns).engine.push_back(engine_words(entry));
        }
    }
    return reactions;
}

// A dialog that ran its course: the ring listens at the wake-up's angle,
// thinks when the user has spoken and speaks with the answer; the player gets
// a wake-up prompt, then the answer; the engine stops listening once.
Reactions answered(int angle, int volume_at_wakeup, const std::string& answer)
{
    return {{"listening " + std::to_string(angle), "thinking", "speaking"},
            {"wakeup wake-up prompt @" + std::to_string(volume_at_wakeup), answer},
            {"stop listening"}};
}

TEST(DemoConversation, EveryReactionReachesTheRingThePlayerAndTheEngine)
{
    const std::vector<ScriptStep> steps = read_script_steps(k_demo_scenario);
    ASSERT_FALSE(steps.empty()) << "no script steps in " << k_demo_scenario;
    ASSERT_EQ(steps.back().what, "end");

    // The engine gets the lines up to each key only once the key before has
    // had its effect, so that on a loaded machine a late key press still
    // lands in its own dialog; the first line after a key waits only what is
    // left of its delay.
    SimSpeaker speaker;
    speaker.start();
    ASSERT_TRUE(wait_for_line(speaker, 0)) << "the engine never started\n" << speaker.diagnostics();
    std::optional<std::chrono::steady_clock::time_point> anchor;
    for (const ScriptStep& step : steps) {
        if (!step.lines.empty()) {
            std::vector<std::string> lines = step.lines;
            if (anchor) {
                lines.front() =
                    with_delay_left(lines.front(), *anchor + std::chrono::milliseconds(std::stoi(lines.front())));
            }
            speaker.say(lines);
        }
        anchor = wait_for_line(speaker, step.engine_lines_before);
        ASSERT_TRUE(anchor) << "the engine never played the line before #" << step.what << "\n"
                            << speaker.diagnostics();
        std::this_thread::sleep_until(*anchor + std::chrono::milliseconds(step.delay_ms));
        if (step.what == "end") {
            continue;
        }
        const std::size_t effects_before = key_effects(speaker, step.what);
        speaker.press_key(step.what);
        ASSERT_TRUE(test::eventually([&] { return key_effects(speaker, step.what) > effects_before; }, k_step_timeout,
                                     k_read_pace))
            << "#key " << step.what << " had no effect\n"
            << speaker.diagnostics();
    }
    // The time-out comes 12 s after the wake-up, whatever the engine does.
    const auto silence_wakeup = speaker.wait_for(&SimSpeaker::engine_journal, [](const EngineJournalEntry& entry) {
        return entry.name == "wakeup" && entry.field("dialog_id") == "silence";
    });
    ASSERT_TRUE(silence_wakeup);
    const std::uint64_t time_out_ns = silence_wakeup->mono_ns + std::chrono::nanoseconds(12s).count();
    EXPECT_TRUE(speaker.wait_for(&SimSpeaker::engine_journal, [&](const EngineJournalEntry& entry) {
        return entry.name == "set_unwakeup_status" && entry.mono_ns >= time_out_ns;
    })) << speaker.diagnostics();
    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();
    std::map<std::string, Reactions> reactions = reactions_by_dialog(speaker);

    Reactions song = answered(310, 90, "play speech http://music.example/moon.mp3 @90");
    // The volume keys step 90 up to 109, then down to 92.
    song.player.insert(song.player.end(), {"volume up @109", "volume down @92"});
    Reactions quieter = answered(88, 111, "volume down speech @94");
    quieter.engine.insert(quieter.engine.end(), {"mute 1", "mute 0"});
    // Nobody speaks: the engine stops listening, and the session's time-out
    // plays a default prompt and stops it again. The stop that follows dims
    // the ring.
    Reactions silence = answered(5, 94, "play default prompt @94");
    silence.ring = {"listening 5", "speaking", "dimmed"};
    silence.engine.push_back("stop listening");

    const std::map<std::string, Reactions> expected = {
        {"start-up", {{"blue circle", "dimmed"}, {"volume up @90"}, {}}},
        {"chat", answered(123, 90, "play speech @90")},
        {"weather", answered(47, 90, "play speech @90")},
        {"story", answered(200, 90, "play speech @90")},
        {"song", song},
        {"pause", answered(15, 92, "pause speech @92")},
        {"continue", answered(15, 92, "resume speech @92")},
        {"next", answered(270, 92, "play next speech http://music.example/sweet.mp3 @92")},
        {"previous", answered(270, 92, "play previous speech http://music.example/moon.mp3 @92")},
        // By voice: 92 up to 111, then down to 94.
        {"louder", answered(88, 92, "volume up speech @111")},
        {"quieter", quieter},
        {"unknown", answered(160, 94, "play default prompt @94")},
        {"malformed", answered(230, 94, "play default prompt @94")},
        {"silence", silence},
    };
    for (const auto& [dialog, wanted] : expected) {
        EXPECT_EQ(reactions[dialog], wanted) << "dialog " << dialog;
    }
    for (const auto& [dialog, seen] : reactions) {
        EXPECT_TRUE(expected.count(dialog)) << "a dialog the scenario does not have: " << dialog << seen;
    }
}

}  // namespace
}  // namespace kuv::e2e
