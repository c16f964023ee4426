// Power cuts with remember_mute and remember_volume on: the daemon is killed
// (SIGKILL) at a random moment of a storm of key presses and spoken volume
// changes, and started again on the same state directory, cycle after cycle.
// The state files always parse; the restored volume is the last one posted
// or the last one the daemon said it kept (the files are written at most
// once every 2 s, so that one is at most 2 s older); a muted speaker always
// comes back muted, before it says it is ready.
//
// PARLOMAT_POWER_CUTS sets the number of cycles (20 by default).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"
#include "tests/support/input_events.h"
#include "tests/support/notify_listener.h"
#include "tests/support/sim_speaker/dialog_driver.h"
#include "tests/support/sim_speaker/speaker_settings.h"

namespace kuv::e2e {
namespace {

constexpr int k_default_cycles = 20;
constexpr std::uint16_t k_ev_key = 1;
const std::vector<std::uint16_t> k_keys = {115, 114, 248};  // volume up, down, microphone mute

int cycles()
{
    const char* text = std::getenv("PARLOMAT_POWER_CUTS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : k_default_cycles;
}

// Whole, or not at all: the only contents a kept file may have.
::testing::AssertionResult parses(const std::optional<std::string>& text, const std::regex& form)
{
    if (!text || std::regex_match(*text, form)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << *text << "\" does not parse";
}

std::optional<int> number_in(const std::optional<std::string>& text)
{
    return text ? std::optional<int>(std::stoi(*text)) : std::nullopt;
}

// The volumes the daemon said it kept, in order.
std::vector<int> kept_volumes(const SimSpeaker& speaker)
{
    static const std::regex kept(R"(.*remember_volume kept (\d+) in /var/lib/parlomat/volume)");
    std::vector<int> volumes;
    std::smatch match;
    for (const std::string& line : speaker.daemon_lines()) {
        if (std::regex_match(line, match, kept)) {
            volumes.push_back(std::stoi(match[1]));
        }
    }
    return volumes;
}

std::vector<int> posted_volumes(const SimSpeaker& speaker)
{
    std::vector<int> volumes;
    for (const MediaJournalEntry& entry : speaker.media_journal()) {
        volumes.push_back(entry.volume.value_or(-1));
    }
    return volumes;
}

// The kept volume is the last one the daemon said it kept, or one it kept
// after that and was killed before it could say so: a volume posted after
// the one it said.
::testing::AssertionResult kept_in_turn(int volume, std::optional<int> before, const std::vector<int>& said,
                                        const std::vector<int>& posted)
{
    auto from = posted.begin();
    if (said.empty()) {
        if (volume == before) {
            return ::testing::AssertionSuccess();
        }
    } else {
        if (volume == said.back()) {
            return ::testing::AssertionSuccess();
        }
        from = std::find(posted.begin(), posted.end(), said.back());
    }
    if (std::find(from, posted.end(), volume) != posted.end()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "kept " << volume << ", last said kept "
                                         << (said.empty() ? -1 : said.back()) << ", posted after it: none such";
}

// Key releases into the speaker's FIFO and spoken volume changes through the
// engine, at random, until the moment of the cut.
void storm_until(SimSpeaker& speaker, std::mt19937& random, std::chrono::steady_clock::time_point cut, int cycle)
{
    const UniqueFd fifo(::open(speaker.path("input/event0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fifo.valid());
    for (int n = 0; std::chrono::steady_clock::now() < cut; ++n) {
        if (random() % 8 == 0) {
            const std::string dialog = "cut-" + std::to_string(cycle) + "-" + std::to_string(n);
            const char* operation = random() % 2 == 0 ? "upvolume" : "downvolume";
            speaker.say(
                {wakeup_line(dialog), semantics_line(dialog,
                                                     std::string(R"({"serviceType":"smartHome","operation":")") +
                                                         operation + R"(","query":"音量"})",
                                                     0)});
        } else {
            const std::uint16_t key = k_keys[random() % k_keys.size()];
            const std::string event = test::encode({{k_ev_key, key, 1}, {k_ev_key, key, 0}});
            ASSERT_EQ(::write(fifo.get(), event.data(), event.size()), static_cast<ssize_t>(event.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    }
}

TEST(PowerCut, KeptStateAlwaysParsesAndAMutedSpeakerComesBackMuted)
{
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string state_dir = test::make_temp_dir(::testing::TempDir() + "parlomat-power-cut-");
    const std::regex volume_form(R"(\d{1,9}\n)");
    const std::regex mute_form("[01]\n");
    bool muted = false;
    std::optional<int> kept_volume;

    for (int cycle = 1; cycle <= cycles() && !::testing::Test::HasFatalFailure(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        test::NotifyListener manager(test::make_temp_dir("/tmp/notify-") + "/notify");
        SpeakerOptions options = with_settings({"remember_mute", "remember_volume", "show_mute"});
        options.state_dir = state_dir;
        options.notify_socket = manager.address();
        SimSpeaker speaker(options);
        speaker.start();
        ASSERT_TRUE(manager.until("READY=1")) << speaker.diagnostics();

        // Before readiness the engine was muted again, and the volume put back.
        EXPECT_EQ(mute_calls(speaker), muted ? std::vector<std::string>{"1"} : std::vector<std::string>{});
        if (kept_volume && *kept_volume >= 11 && *kept_volume <= 206) {
            EXPECT_TRUE(daemon_said(speaker, "start_volume_memory volume " + std::to_string(*kept_volume) +
                                                 " from /var/lib/parlomat/volume"));
        }

        const auto cut = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 2000);
        storm_until(speaker, random, cut, cycle);
        const auto pid = speaker.daemon_pid();
        ASSERT_TRUE(pid) << speaker.diagnostics();
        ASSERT_EQ(::kill(*pid, SIGKILL), 0);
        ASSERT_TRUE(speaker.wait()) << speaker.diagnostics();

        const auto mute_text = test::read_file_if_present(state_dir + "/mute");
        const auto volume_text = test::read_file_if_present(state_dir + "/volume");
        ASSERT_TRUE(parses(mute_text, mute_form));
        ASSERT_TRUE(parses(volume_text, volume_form));
        // The engine's last word on the mute is the state at the cut.
        const auto calls = mute_calls(speaker);
        muted = calls.empty() ? muted : calls.back() == "1";
        if (muted) {
            EXPECT_EQ(mute_text, "1\n") << "a muted speaker would come back unmuted";
        }
        muted = mute_text == std::optional<std::string>("1\n");

        const auto previous = kept_volume;
        kept_volume = number_in(volume_text);
        if (kept_volume) {
            EXPECT_TRUE(kept_in_turn(*kept_volume, previous, kept_volumes(speaker), posted_volumes(speaker)));
        }
    }
    std::filesystem::remove_all(state_dir);
}

}  // namespace
}  // namespace kuv::e2e
