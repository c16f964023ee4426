// A storm of network reports through the real daemon with offline_cue on:
// 10,000 of them, alternating, before, during and after twenty dialogs, all
// from the engine's one scenario thread so that their order is known. Every
// wake-up takes the cue or the acknowledgement that fits the last report
// before it, and the daemon still answers and stops cleanly. The records are
// read from the daemon's own lines of what it posted: the dialogs follow one
// another at once, faster than the stand-in player takes each record, and
// signals that come together reach it as one.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/sim_speaker/dialog_driver.h"
#include "tests/support/sim_speaker/speaker_settings.h"

namespace kuv::e2e {
namespace {

constexpr int k_dialogs = 20;
constexpr int k_reports_per_dialog = 500;
const std::vector<std::string> k_down_codes = {"RECONNECTING", "CLOSED", "SHUTDOWN"};
const std::vector<std::string> k_up_codes = {"CONNECTED", "RECOVERED"};

struct Storm {
    std::string scenario;
    std::vector<bool> down_at_wakeup;  // for each dialog in turn
};

Storm make_storm(std::mt19937& random)
{
    Storm storm;
    const auto reports = [&](int count, bool last_down) {
        // Alternating, ending on the state wanted.
        for (int n = count - 1; n >= 0; --n) {
            const bool down = (n % 2 == 0) == last_down;
            const auto& codes = down ? k_down_codes : k_up_codes;
            storm.scenario += "0 status " + codes[random() % codes.size()] + " storm\n";
        }
    };
    for (int d = 0; d < k_dialogs; ++d) {
        const std::string dialog = "storm-" + std::to_string(d);
        const bool down = random() % 2 == 0;
        storm.down_at_wakeup.push_back(down);
        reports(k_reports_per_dialog / 2, down);
        storm.scenario += "0 wakeup " + dialog + " 小酷小酷 90\n";
        // While the dialog listens and thinks.
        reports(k_reports_per_dialog / 4, random() % 2 == 0);
        storm.scenario += "0 event " + dialog + " VAD VAD_END\n";
        // Ending connected: the cloud's result comes only then.
        reports(k_reports_per_dialog / 4, false);
        storm.scenario +=
            "0 event " + dialog + R"( SEMANTICS 0 {"serviceType":"chat","answer":{"content":"好"}})" + "\n";
    }
    return storm;
}

TEST(NetworkStatusStorm, EveryWakeUpFitsTheLastReportAndTheDaemonGoesOn)
{
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const Storm storm = make_storm(random);
    SpeakerOptions options = with_settings({"offline_cue"});
    options.scenario = storm.scenario;
    SimSpeaker speaker(options);
    speaker.start();

    // The speech or prompt of each record posted with operation `op`.
    const auto posted = [&](int operation) {
        const std::string marker = daemon_lines::k_player_post + std::to_string(operation) + " ";
        std::vector<std::string> prompts;
        for (const std::string& line : speaker.daemon_lines()) {
            const auto at = line.find(marker);
            if (at != std::string::npos) {
                const auto prompt = at + marker.size();
                prompts.push_back(line.substr(prompt, line.find(' ', prompt) - prompt));
            }
        }
        return prompts;
    };
    ASSERT_TRUE(eventually([&] { return posted(op::play).size() == k_dialogs; }, std::chrono::seconds(120)))
        << speaker.diagnostics();

    std::vector<bool> cued;
    for (const std::string& prompt : posted(op::wakeup)) {
        EXPECT_TRUE(prompt == resource_dir() + "/offline.mp3" || is_wakeup_prompt(prompt)) << prompt;
        cued.push_back(prompt == resource_dir() + "/offline.mp3");
    }
    EXPECT_EQ(cued, storm.down_at_wakeup);
    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();
}

}  // namespace
}  // namespace kuv::e2e
