// quiet_hours and max_volume through the real daemon, with windows placed
// around the clock's own time: inside one every player record carries the
// quiet volume while the daemon's volume steps on, and the volume kept is
// the user's; outside one, and without the settings, the records are as
// always.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

// Now, in minutes since local midnight, as the daemon's clock has it.
int minute_of_day()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local.tm_hour * 60 + local.tm_min;
}

std::string time_text(int minutes)
{
    minutes = ((minutes % 1440) + 1440) % 1440;
    const auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    return two(minutes / 60) + ":" + two(minutes % 60);
}

// The window from `from` to `to` minutes away from now; an hour or more
// from each edge, so that no edge passes while a case runs.
std::string window(int from, int to)
{
    const int now = minute_of_day();
    return time_text(now + from) + "-" + time_text(now + to);
}

// A window around now that passes midnight: of the two, the one whose end
// comes before its start on the clock's face.
std::string window_over_midnight()
{
    const int now = minute_of_day();
    const int start = (now + 120) % 1440;
    return start > (now + 60) % 1440 ? window(120, 60) : window(-60, -120);
}

class QuietHours : public testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(state_dir_); }

    SpeakerOptions with_window(const std::string& quiet_hours) const
    {
        SpeakerOptions options;
        options.settings =
            "[Speaker]\nremember_volume=yes\nmax_volume=150\nquiet_volume=30\nquiet_hours=" + quiet_hours + "\n";
        options.state_dir = state_dir_;
        return options;
    }

    std::string state_dir_ = test::make_temp_dir(::testing::TempDir() + "parlomat-quiet-");
};

TEST_F(QuietHours, InsideTheWindowEveryRecordCarriesTheQuietVolumeAndTheOwnStepsOn)
{
    struct Case {
        const char* name;
        std::string quiet_hours;
        bool quiet;
    };
    const std::vector<Case> cases = {
        {"around now", window(-120, 120), true},
        {"passing midnight", window_over_midnight(), true},
        {"not now", window(120, 240), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.quiet_hours);
        test::write_file(state_dir_ + "/volume", "180\n");
        SimSpeaker speaker(with_window(c.quiet_hours));
        ASSERT_TRUE(start_settled(speaker));
        // The kept 180 is brought down to max_volume first.
        const int start = c.quiet ? 30 : 150;
        ASSERT_TRUE(player_got(speaker, op::volume_up, start)) << speaker.diagnostics();
        EXPECT_TRUE(daemon_said(speaker, "cap_start_volume volume 180 brought down to max_volume 150"));

        speaker.press_key("volup");
        ASSERT_TRUE(eventually([&] { return speaker.media_journal().size() == 2; })) << speaker.diagnostics();
        speaker.press_key("voldown");
        ASSERT_TRUE(eventually([&] { return speaker.media_journal().size() == 3; })) << speaker.diagnostics();
        speaker.say({wakeup_line("quiet")});
        ASSERT_TRUE(eventually([&] { return speaker.media_journal().size() == 4; })) << speaker.diagnostics();

        std::vector<int> volumes;
        for (const MediaJournalEntry& entry : speaker.media_journal()) {
            volumes.push_back(entry.volume.value_or(-1));
        }
        // 150 stays 150 up, and 126 down, as the daemon's own volume.
        EXPECT_EQ(volumes, c.quiet ? (std::vector<int>{30, 30, 30, 30}) : (std::vector<int>{150, 150, 126, 126}));
        speaker.stop();
        EXPECT_EQ(test::read_file_if_present(state_dir_ + "/volume"), "126\n") << "the user's volume is kept";
        EXPECT_FALSE(daemon_said(speaker, "quiet_hours the clock")) << "the clock is right";
    }
}

}  // namespace
}  // namespace kuv::e2e
