// Dialogs played through the live engine pipe of a running simulated speaker,
// and the readings the dialog tests take from what the run leaves behind.
//
// Time stamps from different processes are compared only where the gap
// between them is a scenario delay: the LED and player stand-ins stamp a
// record when they get to it, which under load may be later than a call the
// daemon makes right after posting it. Order within the daemon is read from
// its own debug output instead.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_speaker/sim_speaker.h"

namespace kuv::e2e {

// The media player's operation numbers and the LED records the dialogs use,
// written out on purpose: a second copy, independent of mailbox/records.h,
// so that a renumbering there fails the tests that read what the services
// received.
namespace op {
constexpr int wakeup = 0;
constexpr int play = 1;
constexpr int play_next = 2;
constexpr int play_previous = 3;
constexpr int stop = 4;
constexpr int pause = 5;
constexpr int resume = 6;
constexpr int volume_up = 7;
constexpr int volume_down = 8;
}  // namespace op

constexpr int k_led_mode = 0;
constexpr int k_led_listen = 2;
constexpr int k_led_dimmed = 1;
constexpr int k_led_thinking = 4;
constexpr int k_led_speaking = 5;

// The types of the engine's network callbacks the tests wait for.
constexpr int k_vad = 3;
constexpr int k_semantics = 4;

constexpr const char* k_speech_file = "/tmp/tts_file.mp3";
constexpr std::chrono::milliseconds k_answer_wait{20000};

inline bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Starts the speaker and waits until start-up has posted its dimmed ring, so
// that no start-up record mixes with a dialog's.
inline ::testing::AssertionResult start_settled(SimSpeaker& speaker)
{
    speaker.start();
    if (speaker.wait_for(&SimSpeaker::led_journal, [](const LedJournalEntry& entry) {
            return entry.type == k_led_mode && entry.value == k_led_dimmed;
        })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "start-up never dimmed the ring\n" << speaker.diagnostics();
}

// Where in the daemon's output the first line containing `part` is; -1 when
// there is none.
inline long line_index(const SimSpeaker& speaker, const std::string& part)
{
    const std::vector<std::string> lines = speaker.daemon_lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// The message of one line of the daemon's debug output, without its time,
// logger and level; nothing for other lines.
inline std::optional<std::string> debug_message(const std::string& line)
{
    const std::string marker = "] [debug] ";
    const auto at = line.find(marker);
    if (line.empty() || line[0] != '[' || at == std::string::npos) {
        return std::nullopt;
    }
    return line.substr(at + marker.size());
}

inline std::vector<std::string> debug_messages(const SimSpeaker& speaker)
{
    std::vector<std::string> messages;
    for (const std::string& line : speaker.daemon_lines()) {
        if (auto message = debug_message(line)) {
            messages.push_back(std::move(*message));
        }
    }
    return messages;
}

// How many of `messages` start with `prefix`.
inline std::size_t messages_starting(const std::vector<std::string>& messages, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(), [&](const std::string& message) { return starts_with(message, prefix); }));
}

// How many of the daemon's debug messages so far start with `prefix`.
inline std::size_t messages_starting(const SimSpeaker& speaker, const std::string& prefix)
{
    return messages_starting(debug_messages(speaker), prefix);
}

// Polls `check`, which reads what the run has written so far, until it holds
// or the wait ends; its last result. Another process's file is never read
// just once after some other event: it may not have written yet.
template <class Check>
::testing::AssertionResult eventually(Check check, std::chrono::milliseconds timeout = k_answer_wait)
{
    return ::testing::AssertionResult(test::eventually(std::move(check), timeout, k_read_pace));
}

// The engine's callback delivering a dialog's wake-up (no type) or one of its
// events of `type`, the n-th of them when there are several.
inline std::optional<EngineJournalEntry> callback_of(const SimSpeaker& speaker, const std::string& dialog_id,
                                                     std::optional<int> type = std::nullopt, int nth = 0)
{
    for (const EngineJournalEntry& entry : speaker.engine_journal()) {
        if (entry.kind != "callback") {
            continue;
        }
        const bool matches = type ? entry.name == "net_event" && entry.field("id") == dialog_id &&
                                        entry.field("type") == std::to_string(*type)
                                  : entry.name == "wakeup" && entry.field("dialog_id") == dialog_id;
        if (matches && nth-- == 0) {
            return entry;
        }
    }
    return std::nullopt;
}

inline std::optional<EngineJournalEntry> wait_for_callback(SimSpeaker& speaker, const std::string& dialog_id,
                                                           std::optional<int> type = std::nullopt, int nth = 0)
{
    return test::eventually([&] { return callback_of(speaker, dialog_id, type, nth); }, k_answer_wait, k_read_pace);
}

// The first entry stamped after `after_ns` that satisfies `matches`.
template <class Entry, class Predicate>
std::optional<Entry> first_after(const std::vector<Entry>& entries, std::uint64_t after_ns, Predicate matches)
{
    for (const Entry& entry : entries) {
        if (entry.mono_ns > after_ns && matches(entry)) {
            return entry;
        }
    }
    return std::nullopt;
}

inline std::optional<MediaJournalEntry> wait_for_record_after(SimSpeaker& speaker, std::uint64_t after_ns,
                                                              std::chrono::milliseconds timeout = k_answer_wait)
{
    return speaker.wait_for(
        &SimSpeaker::media_journal, [after_ns](const MediaJournalEntry& entry) { return entry.mono_ns > after_ns; },
        timeout);
}

// The daemon's debug messages from the one that starts with `first` up to
// and including the next one that starts with `last`, once all of them have
// reached the log; nothing when they have not within the wait.
inline std::optional<std::vector<std::string>> messages_between(SimSpeaker& speaker, const std::string& first,
                                                                const std::string& last)
{
    return test::eventually(
        [&]() -> std::optional<std::vector<std::string>> {
            std::vector<std::string> span;
            bool started = false;
            for (std::string& message : debug_messages(speaker)) {
                started = started || starts_with(message, first);
                if (!started) {
                    continue;
                }
                span.push_back(std::move(message));
                if (span.size() > 1 && starts_with(span.back(), last)) {
                    return span;
                }
            }
            return std::nullopt;
        },
        k_answer_wait, k_read_pace);
}

// Whether the daemon comes to print `line` whole.
inline bool printed(SimSpeaker& speaker, const std::string& line)
{
    return speaker.wait_for(&SimSpeaker::daemon_lines, [&line](const std::string& printed) { return printed == line; })
        .has_value();
}

// Whether the player comes to get a record of `op` at `volume`.
inline bool player_got(SimSpeaker& speaker, int op, int volume)
{
    return speaker
        .wait_for(&SimSpeaker::media_journal,
                  [op, volume](const MediaJournalEntry& entry) { return entry.op == op && entry.volume == volume; })
        .has_value();
}

// The mute argument of every set_mute_mode call the engine got so far.
inline std::vector<std::string> mute_calls(const SimSpeaker& speaker)
{
    std::vector<std::string> calls;
    for (const EngineJournalEntry& entry : speaker.engine_journal()) {
        if (entry.kind == "call" && entry.name == "set_mute_mode") {
            calls.push_back(entry.field("mute").value_or("?"));
        }
    }
    return calls;
}

// Whether any line the daemon has written so far holds `text`.
inline bool daemon_said(const SimSpeaker& speaker, const std::string& text)
{
    const auto lines = speaker.daemon_lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Whether the daemon's debug output comes to hold `expected` in this order.
inline ::testing::AssertionResult messages_in_order(const SimSpeaker& speaker, const std::vector<std::string>& expected)
{
    return eventually([&] { return lines_in_order(debug_messages(speaker), expected); });
}

// Whether the LED service comes to get `value` as the ring's pattern after
// `after_ns`.
inline bool ring_pattern_after(const SimSpeaker& speaker, std::uint64_t after_ns, int value)
{
    return eventually([&] {
        return first_after(
                   speaker.led_journal(), after_ns,
                   [value](const LedJournalEntry& entry) { return entry.type == k_led_mode && entry.value == value; })
            .has_value();
    });
}

inline std::string wakeup_line(const std::string& dialog_id, int delay_ms = 0)
{
    return std::to_string(delay_ms) + " wakeup " + dialog_id + " 小酷小酷 90";
}

inline std::string event_line(const std::string& dialog_id, const std::string& type_and_rc,
                              const std::string& message = "", int delay_ms = 300)
{
    return std::to_string(delay_ms) + " event " + dialog_id + " " + type_and_rc + " " + message;
}

inline std::string semantics_line(const std::string& dialog_id, const std::string& semantics, int delay_ms = 300)
{
    return event_line(dialog_id, "SEMANTICS 0", semantics, delay_ms);
}

struct AnsweredDialog {
    std::uint64_t semantics_ns = 0;  // the engine's semantic-result callback
    MediaJournalEntry record;        // the first player record after it
    // The daemon's messages from that callback to the end of playback.
    std::vector<std::string> messages;
};

// One whole dialog: wake word, end of speech and the semantic result
// `semantics`; waits for the player's record of the answer.
inline std::optional<AnsweredDialog> answer_dialog(SimSpeaker& speaker, const std::string& dialog_id,
                                                   const std::string& semantics)
{
    speaker.say({wakeup_line(dialog_id), event_line(dialog_id, "VAD VAD_END"), semantics_line(dialog_id, semantics)});
    AnsweredDialog dialog;
    const auto result = wait_for_callback(speaker, dialog_id, k_semantics);
    if (!result) {
        return std::nullopt;
    }
    dialog.semantics_ns = result->mono_ns;
    auto record = wait_for_record_after(speaker, dialog.semantics_ns);
    auto messages =
        messages_between(speaker, daemon_lines::k_net_event_message + dialog_id + " type=4 ", daemon_lines::k_played);
    if (!record || !messages) {
        return std::nullopt;
    }
    dialog.record = std::move(*record);
    dialog.messages = std::move(*messages);
    return dialog;
}

// The speech service's log line of each request it took.
inline std::vector<std::string> speech_requests(const SimSpeaker& speaker)
{
    std::vector<std::string> requests;
    for (const std::string& line : test::wait_for_lines(speaker.path("services.log"), 0)) {
        if (line.find("parlomat_tts_service: /tts?") != std::string::npos) {
            requests.push_back(line);
        }
    }
    return requests;
}

// "tts_mp3_ms=<n>" with n above zero: the file decoded completely as MP3.
inline bool decodes_as_mp3(const MediaJournalEntry& record)
{
    const std::string prefix = "tts_mp3_ms=";
    return starts_with(record.speech, prefix) && std::stol(record.speech.substr(prefix.size())) > 0;
}

// The prompt directory as the daemon is given it: simspeaker resolves links.
inline std::string resource_dir()
{
    return std::filesystem::canonical(build_setting(PARLOMAT_SIM_DIR, "resources")).string();
}

// One of the four default prompts of the resource directory.
inline bool is_default_prompt(const std::string& path)
{
    const std::string stem = resource_dir() + "/default_";
    return path.size() == stem.size() + 5 && starts_with(path, stem) && path[stem.size()] >= '1' &&
           path[stem.size()] <= '4' && path.compare(stem.size() + 1, 4, ".mp3") == 0;
}

inline bool is_wakeup_prompt(const std::string& path)
{
    return starts_with(path, resource_dir() + "/wakeup_1_");
}

// Plays each of `cases` as one whole dialog, in order, in `speaker`, which
// this starts; `check` gets each case with its answer. A case gives its
// dialog id as `name` and its semantic result as `semantics`.
template <class Case, class Check>
void answer_each(SimSpeaker& speaker, const std::vector<Case>& cases, Check check)
{
    ASSERT_TRUE(start_settled(speaker));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dialog = answer_dialog(speaker, c.name, c.semantics);
        ASSERT_TRUE(dialog) << speaker.diagnostics();
        check(c, *dialog);
    }
}

// Whether the daemon spoke `text` in the dialog these are the messages of.
inline ::testing::AssertionResult speaks(const std::vector<std::string>& messages, const std::string& text)
{
    return lines_in_order(messages, {daemon_lines::k_speaking + text});
}

}  // namespace kuv::e2e
