// The hardware keys through the real daemon: key events written into the
// simulated speaker's key FIFO, observed in the player's journal, the
// engine's journal and the daemon's output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "posix/unique_fd.h"
#include "tests/support/daemon_lines.h"
#include "tests/support/input_events.h"
#include "tests/support/sim_speaker/dialog_driver.h"
#include "tests/support/sim_speaker/sim_speaker.h"

namespace kuv::e2e {
namespace {

using Records = std::vector<std::pair<int, int>>;
using Lines = std::vector<std::string>;
using test::encode;
using test::InputEvent;

constexpr int k_op_volume_up = 7;
constexpr int k_op_volume_down = 8;

// The speaker's key FIFO opened for writing; only while the daemon holds it
// open for reading.
class KeyFifo {
public:
    explicit KeyFifo(const SimSpeaker& speaker)
        : fd_(::open(speaker.path("input/event0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC))
    {
        if (!fd_.valid()) {
            throw std::runtime_error(std::string("cannot open the key FIFO: ") + std::strerror(errno));
        }
    }

    // One write: the daemon never sees part of an event.
    void write(const std::string& bytes)
    {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error(std::string("cannot write the key FIFO: ") + std::strerror(errno));
        }
    }

private:
    UniqueFd fd_;
};

void write_key_events(const SimSpeaker& speaker, const std::vector<InputEvent>& events)
{
    KeyFifo(speaker).write(encode(events));
}

// The dimmed ring is the last step of start-up; the daemon then idles.
bool started_up(SimSpeaker& speaker)
{
    return speaker
        .wait_for(&SimSpeaker::led_journal,
                  [](const LedJournalEntry& entry) { return entry.type == 0 && entry.value == 1; })
        .has_value();
}

bool printed_containing(SimSpeaker& speaker, const std::string& text)
{
    return speaker
        .wait_for(&SimSpeaker::daemon_lines,
                  [&text](const std::string& line) { return line.find(text) != std::string::npos; })
        .has_value();
}

Lines key_lines(const SimSpeaker& speaker)
{
    static const std::regex key_line("\\S+ Released");
    std::vector<std::string> lines;
    for (const std::string& line : speaker.daemon_lines()) {
        if (std::regex_match(line, key_line)) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Operation and volume of every record the player received.
Records player_volumes(const SimSpeaker& speaker)
{
    std::vector<std::pair<int, int>> records;
    for (const MediaJournalEntry& entry : speaker.media_journal()) {
        records.emplace_back(entry.op.value_or(-1), entry.volume.value_or(-1));
    }
    return records;
}

TEST(Keys, HeldVolumeUpStepsOnceWhenReleased)
{
    SimSpeaker speaker;
    speaker.start();
    ASSERT_TRUE(started_up(speaker)) << speaker.diagnostics();

    speaker.press_key("volup", 5);
    // Volume down follows in order: once its record and its line are out,
    // so is everything the held key made the daemon send and print.
    speaker.press_key("voldown");
    ASSERT_TRUE(player_got(speaker, k_op_volume_down, 92)) << speaker.diagnostics();
    ASSERT_TRUE(printed(speaker, "volumeDown Released")) << speaker.diagnostics();

    EXPECT_EQ(player_volumes(speaker), (Records{{k_op_volume_up, 90}, {k_op_volume_up, 109}, {k_op_volume_down, 92}}));
    EXPECT_EQ(key_lines(speaker), (Lines{"volumeUp Released", "volumeDown Released"}));
}

struct VolumeKeyCase {
    const char* key;
    int op;
    int volume;
    const char* line;
};

void PrintTo(const VolumeKeyCase& c, std::ostream* os)
{
    *os << c.key;
}

class VolumeKey : public testing::TestWithParam<VolumeKeyCase> {};

TEST_P(VolumeKey, OneReleaseFromTheStartVolumeReachesThePlayer)
{
    const VolumeKeyCase& c = GetParam();
    SimSpeaker speaker;
    speaker.start();
    ASSERT_TRUE(started_up(speaker)) << speaker.diagnostics();

    speaker.press_key(c.key);
    ASSERT_TRUE(player_got(speaker, c.op, c.volume)) << speaker.diagnostics();

    EXPECT_EQ(player_volumes(speaker), (Records{{k_op_volume_up, 90}, {c.op, c.volume}}));
    EXPECT_TRUE(printed(speaker, c.line)) << speaker.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Keys, VolumeKey,
                         testing::Values(VolumeKeyCase{"volup", k_op_volume_up, 109, "volumeUp Released"},
                                         VolumeKeyCase{"voldown", k_op_volume_down, 76, "volumeDown Released"}),
                         [](const testing::TestParamInfo<VolumeKeyCase>& param_info) {
                             return std::string(param_info.param.key);
                         });

TEST(Keys, TwoMuteReleasesMuteAndUnmuteTheEngineOnly)
{
    SimSpeaker speaker;
    speaker.start();
    ASSERT_TRUE(started_up(speaker)) << speaker.diagnostics();
    const std::vector<LedJournalEntry> led_at_start = speaker.led_journal();

    speaker.press_key("micmute");
    speaker.press_key("micmute");
    // Volume up follows in order: once its record and its line are out, the
    // mute releases are done with.
    speaker.press_key("volup");
    ASSERT_TRUE(player_got(speaker, k_op_volume_up, 109)) << speaker.diagnostics();
    ASSERT_TRUE(printed(speaker, "volumeUp Released")) << speaker.diagnostics();

    EXPECT_EQ(mute_calls(speaker), (Lines{"1", "0"}));
    EXPECT_EQ(key_lines(speaker), (Lines{"micMute Released", "micMute Released", "volumeUp Released"}));
    EXPECT_EQ(player_volumes(speaker), (Records{{k_op_volume_up, 90}, {k_op_volume_up, 109}}));
    EXPECT_EQ(speaker.led_journal().size(), led_at_start.size());
}

// The microphone's mute is the user's privacy control: it reaches the engine
// while an answer is being synthesised, not once the synthesis (here its
// whole time-out) has let the session lock go.
TEST(Keys, MuteDuringASynthesisReachesTheEngineBeforeTheSynthesisEnds)
{
    SpeakerOptions options;
    options.tts_mode = "slow=10000";
    SimSpeaker speaker(options);
    speaker.start();
    ASSERT_TRUE(started_up(speaker)) << speaker.diagnostics();
    speaker.say({wakeup_line("d-1"), event_line("d-1", "VAD VAD_END"),
                 semantics_line("d-1", R"({"serviceType":"chat","answer":{"content":"你好"}})")});
    ASSERT_TRUE(printed_containing(speaker, daemon_lines::k_speaking + "你好")) << speaker.diagnostics();

    speaker.press_key("micmute");
    ASSERT_TRUE(printed(speaker, "micMute Released")) << speaker.diagnostics();
    ASSERT_TRUE(printed_containing(speaker, daemon_lines::k_played)) << speaker.diagnostics();

    EXPECT_EQ(mute_calls(speaker), Lines{"1"});
    const long muted = line_index(speaker, "micMute Released");
    const long synthesised = line_index(speaker, "play_audio after tts.");
    EXPECT_LT(muted, synthesised) << "the mute waited for the synthesis\n" << speaker.diagnostics();
}

// The engine is stopped while the key thread still reads its device: a mute
// key released then is printed but no longer reaches the engine, during
// stop_service or after terminate_system.
TEST(Keys, MuteDuringShutDownLeavesTheEngineAlone)
{
    SpeakerOptions options;
    options.engine_files = {{"stop_service.delay_ms", "3000"}};
    SimSpeaker speaker(options);
    speaker.start();
    ASSERT_TRUE(started_up(speaker)) << speaker.diagnostics();
    speaker.press_key("micmute");
    ASSERT_TRUE(printed(speaker, "micMute Released")) << speaker.diagnostics();

    const auto pid = speaker.daemon_pid();
    ASSERT_TRUE(pid) << speaker.diagnostics();
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    ASSERT_TRUE(printed(speaker, daemon_lines::k_before_stop)) << speaker.diagnostics();
    speaker.press_key("micmute");
    ASSERT_TRUE(printed_containing(speaker, "shut-down has begun: the microphone is left as it is"))
        << speaker.diagnostics();
    ASSERT_EQ(speaker.wait(), 0) << speaker.diagnostics();

    EXPECT_EQ(mute_calls(speaker), Lines{"1"});
    EXPECT_EQ(key_lines(speaker), (Lines{"micMute Released", "micMute Released"}));
}

TEST(Keys, OtherEventTypesAreIgnoredAndAnUnknownKeyOnlyPrints)
{
    SimSpeaker speaker;
    speaker.start();
    ASSERT_TRUE(started_up(speaker)) << speaker.diagnostics();

    // Releases of the three keys' codes under other event types, then a
    // release of the power key, then volume up as the marker of the end.
    write_key_events(speaker, {{0, 115, 0},
                               {2, 115, 0},
                               {3, 114, 0},
                               {4, 248, 0},
                               {5, 248, 0},
                               {0x11, 114, 0},
                               {1, 116, 0},
                               {0, 0, 0},
                               {1, 115, 0}});
    ASSERT_TRUE(player_got(speaker, k_op_volume_up, 109)) << speaker.diagnostics();
    ASSERT_TRUE(printed(speaker, "volumeUp Released")) << speaker.diagnostics();

    EXPECT_EQ(key_lines(speaker), (Lines{"unknown Released", "volumeUp Released"}));
    EXPECT_EQ(player_volumes(speaker), (Records{{k_op_volume_up, 90}, {k_op_volume_up, 109}}));
    EXPECT_EQ(mute_calls(speaker), Lines{});
}

TEST(Keys, PressesActInTurnWhilePressKeyWritersComeAndGo)
{
    SimSpeaker speaker;
    speaker.start();
    ASSERT_TRUE(started_up(speaker)) << speaker.diagnostics();

    // Each press-key opens the key FIFO, writes one stroke and closes it. As
    // a real key device node, the FIFO must never report end of file to the
    // daemon in between (which would cost it a pause and a reopen). Each
    // record is awaited before the next press: the player's mailbox holds
    // one record, and a post made before the player has read the one before
    // replaces it.
    const struct {
        const char* key;
        int op;
        int volume;
    } presses[] = {{"volup", k_op_volume_up, 109}, {"voldown", k_op_volume_down, 92},
                   {"volup", k_op_volume_up, 111}, {"voldown", k_op_volume_down, 94},
                   {"volup", k_op_volume_up, 112}, {"voldown", k_op_volume_down, 95}};
    Records expected{{k_op_volume_up, 90}};
    for (const auto& press : presses) {
        speaker.press_key(press.key);
        ASSERT_TRUE(player_got(speaker, press.op, press.volume)) << press.key << "\n" << speaker.diagnostics();
        expected.emplace_back(press.op, press.volume);
    }

    EXPECT_EQ(player_volumes(speaker), expected);
    for (const std::string& line : speaker.daemon_lines()) {
        EXPECT_EQ(line.find("key device failed"), std::string::npos) << line;
    }
}

TEST(Keys, TimedRunEndsWhileTheKeyThreadWaitsAndExitsZero)
{
    SpeakerOptions options;
    options.run_time = "10";
    SimSpeaker speaker(options);
    speaker.start();
    ASSERT_TRUE(started_up(speaker)) << speaker.diagnostics();
    speaker.press_key("volup");
    ASSERT_TRUE(printed(speaker, "volumeUp Released")) << speaker.diagnostics();

    EXPECT_EQ(speaker.wait(std::chrono::seconds(40)), 0) << speaker.diagnostics();
    EXPECT_TRUE(lines_in_order(speaker.daemon_lines(), {"volumeUp Released", daemon_lines::k_before_stop,
                                                        daemon_lines::k_stopped, daemon_lines::k_terminated}))
        << speaker.diagnostics();
}

// --- A key device at its end of file ----------------------------------------

// The sandbox's first process as the host sees it, from bwrap's info file.
pid_t sandbox_init_pid(const SimSpeaker& speaker)
{
    std::smatch match;
    const std::string info = test::read_file(speaker.path("sandbox.json"));
    if (!std::regex_search(info, match, std::regex("\"child-pid\"\\s*:\\s*(\\d+)"))) {
        throw std::runtime_error("no child-pid in sandbox.json: " + info);
    }
    return static_cast<pid_t>(std::stol(match[1]));
}

// That the thread then waits between its tries rather than spinning is the
// key thread's unit test (ADeviceAtItsEndOfFileIsTriedAgainAtThePaceNotInASpin).
TEST(Keys, KeyDeviceAtEndOfFileLeavesTheDaemonRunningAndLaterKeysStillAct)
{
    SimSpeaker speaker;
    speaker.start();
    ASSERT_TRUE(started_up(speaker)) << speaker.diagnostics();

    // The speaker drops its own writer; once press-key has closed its one,
    // no writer is left and the daemon's reads return end of file.
    ASSERT_EQ(::kill(sandbox_init_pid(speaker), SIGUSR1), 0) << std::strerror(errno);
    speaker.press_key("volup");
    ASSERT_TRUE(printed(speaker, "volumeUp Released")) << speaker.diagnostics();
    // The daemon logs the first failed read of a streak.
    ASSERT_TRUE(printed_containing(speaker, "end of file")) << speaker.diagnostics();

    speaker.press_key("voldown");
    EXPECT_TRUE(player_got(speaker, k_op_volume_down, 92)) << speaker.diagnostics();
    EXPECT_TRUE(speaker.running());
}

}  // namespace
}  // namespace kuv::e2e
