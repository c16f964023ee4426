// quiet_hours and max_volume in the player's records, on a clock of the
// test's own: the window's edges, a window that passes midnight, the clock
// moving across an edge between two posts while the daemon's own volume
// steps on, and a clock that reads earlier than the build.
#include "parlomat/state/quiet_hours.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mailbox/mailbox_channels.h"
#include "parlomat/devices/device_channels.h"
#include "parlomat/devices/playback.h"
#include "parlomat/state/app_data.h"
#include "tests/support/in_process/channel_peers.h"
#include "tests/support/in_process/daemon_log.h"
#include "tests/support/in_process/daemon_record.h"

namespace kuv {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// 2027-01-03 at hh:mm:ss, local time, as the clock reads it.
std::time_t local_time(int hour, int minute, int second = 0, int day = 3)
{
    std::tm parts{};
    // tm_year counts from 1900, so this holds 127; tm_mon counts from 0, so 0 below is January.
    parts.tm_year = 2027 - 1900;
    parts.tm_mon = 0;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // Minus one leaves mktime to work out whether summer time holds, so the hour asked for is the
    // wall clock's in the machine's own zone.
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// A player whose mailbox the daemon writes, the record read back after each
// post; the record's clock is the test's.
class QuietRecords : public testing::Test {
protected:
    // The key file has to exist before ftok(), which fails on a missing path; append mode creates
    // it without emptying one already there. The peer comes next, because the record takes its
    // mailbox id and process id from it.
    void SetUp() override
    {
        data_ = &test::make_app_data();
        std::ofstream(k_mediaplayer_mailbox.key_path, std::ios::app).flush();
        player_ = std::make_unique<test::ServicePeer>(
            k_mediaplayer_mailbox.service_name,
            ::ftok(k_mediaplayer_mailbox.key_path, k_mediaplayer_mailbox.project_id), 2048);
        data_->shm_id_mediaplayer_ = player_->mailbox.id();
        data_->service_pid_mediaplayer_ = player_->process.pid();
        // Reads now_ at the moment of the call, so posted_at() moves the clock by assigning the
        // member.
        data_->quiet_hours_.clock_ = [this] { return now_; };
        // Earlier than the posts on the 3rd and 4th, so the clock counts as set there.
        data_->quiet_hours_.trusted_from_ = local_time(0, 0, 0, 1);
        // Minutes of the day, 1320 to 420: the start is the larger number, so the window passes
        // midnight.
        data_->settings_.quiet_hours = DailyWindow{22 * 60, 7 * 60};
        data_->settings_.quiet_volume = 48;
    }

    // The record of one volume-up post at the clock's `now`.
    std::string posted_at(std::time_t now)
    {
        // The clock has to stand at `now` before the post reads it. The mailbox bytes are then cut
        // at the first NUL; in a record such as "7   90 " the volume is the last field.
        now_ = now;
        notify_service_mediaplayer(*data_, KuvPlayerOpration::Op_volume_up, "", "");
        const std::string bytes = player_->mailbox.bytes(0, 2048);
        return bytes.substr(0, bytes.find('\0'));
    }

    app_data* data_ = nullptr;
    std::unique_ptr<test::ServicePeer> player_;
    std::time_t now_ = 0;
};

TEST_F(QuietRecords, OnlyRecordsInsideTheWindowCarryTheQuietVolume)
{
    struct Case {
        std::time_t now;
        int volume;
        const char* record;
    };
    // The start belongs to the window and the end does not: 22:00:00 gives 48, 07:00:00 gives 90.
    // The last row shows that the quiet volume is an upper limit: 30 stays 30 rather than rising
    // to 48.
    const std::vector<Case> cases = {
        {local_time(21, 59, 59), 90, "7   90 "}, {local_time(22, 0, 0), 90, "7   48 "},
        {local_time(23, 59, 59), 90, "7   48 "}, {local_time(0, 0, 0), 90, "7   48 "},
        {local_time(6, 59, 59), 90, "7   48 "},  {local_time(7, 0, 0), 90, "7   90 "},
        {local_time(12, 0, 0), 90, "7   90 "},   {local_time(23, 0, 0), 30, "7   30 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::ctime(&c.now));
        data_->current_volume_ = c.volume;
        EXPECT_EQ(posted_at(c.now), c.record);
    }
}

TEST_F(QuietRecords, AWindowWithinTheDayAndNoWindowAtAll)
{
    // 780 to 870 in minutes. It replaces the fixture's night window, so 23:00 below carries the
    // full 90 again.
    data_->settings_.quiet_hours = DailyWindow{13 * 60, 14 * 60 + 30};
    EXPECT_EQ(posted_at(local_time(12, 59, 59)), "7   90 ");
    EXPECT_EQ(posted_at(local_time(13, 0, 0)), "7   48 ");
    EXPECT_EQ(posted_at(local_time(14, 29, 59)), "7   48 ");
    EXPECT_EQ(posted_at(local_time(14, 30, 0)), "7   90 ");
    EXPECT_EQ(posted_at(local_time(23, 0, 0)), "7   90 ");

    data_->settings_.quiet_hours.reset();
    // With no window set, a post must not ask for the time. ADD_FAILURE fits a lambda that returns
    // a value, where FAIL would need a void function.
    data_->quiet_hours_.clock_ = [] {
        ADD_FAILURE() << "the clock is read without quiet hours";
        return std::time_t{0};
    };
    EXPECT_EQ(posted_at(local_time(13, 30, 0)), "7   90 ");
}

// The daemon's volume steps on inside the window, under max_volume; the
// morning's first record carries it, and the volume memory keeps it, not
// the night's.
TEST_F(QuietRecords, TheOwnVolumeStepsOnInsideTheWindowAndComesBackAfterIt)
{
    const std::string state = test::make_temp_dir("/tmp/quiet-hours-");
    data_->settings_.max_volume = 150;
    data_->volume_memory_.start(state + "/volume", std::nullopt);
    EXPECT_EQ(posted_at(local_time(21, 59, 59)), "7   90 ");
    std::vector<std::string> night;
    for (int step = 0; step < 5; ++step) {
        // False steps the volume up. The 48 goes into the record alone, so current_volume_ goes on
        // climbing from 90.
        adjustVolume(*data_, false);
        night.push_back(posted_at(local_time(22, 0, step)));
    }
    EXPECT_THAT(night, ElementsAre("7   48 ", "7   48 ", "7   48 ", "7   48 ", "7   48 "));
    EXPECT_EQ(data_->current_volume_.load(), 150) << "109, 125, 138, 149, then max_volume";
    EXPECT_EQ(posted_at(local_time(7, 0, 0, 4)), "7   150 ");
    EXPECT_TRUE(test::eventually([&] { return test::read_file_if_present(state + "/volume") == "150\n"; }));
    // Stopped before its folder is removed, so that the volume memory is not still at work there.
    data_->volume_memory_.stop();
    std::filesystem::remove_all(state);
}

TEST_F(QuietRecords, AClockBeforeTheBuildLeavesQuietHoursOffUntilItIsSet)
{
    const test::DaemonLog log;
    const std::time_t build = local_time(0, 0, 0, 1);
    data_->quiet_hours_.trusted_from_ = build;
    const std::time_t unset = 86400 + 23 * 3600;  // 1970-01-02, late in the evening
    EXPECT_EQ(posted_at(unset), "7   90 ");
    EXPECT_EQ(posted_at(unset + 60), "7   90 ");
    EXPECT_EQ(posted_at(build - 1), "7   90 ");
    EXPECT_EQ(posted_at(local_time(23, 0, 0)), "7   48 ");
    EXPECT_EQ(posted_at(local_time(23, 1, 0)), "7   48 ");
    // The log gives times in UTC while `build` is local midnight, so the expected text depends on
    // the zone the test runs in.
    const std::string build_text = [&] {
        std::tm parts{};
        char text[32];
        ::gmtime_r(&build, &parts);
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
        return std::string(text);
    }();
    // Drops the lines the posts themselves write. The exact match below then shows one line for
    // three early posts and one for the two later ones.
    const auto posts = [](const std::vector<std::string>& messages) {
        std::vector<std::string> others;
        for (const std::string& message : messages) {
            if (message.rfind("notify_service_mediaplayer", 0) != 0) {
                others.push_back(message);
            }
        }
        return others;
    };
    EXPECT_THAT(posts(log.messages()),
                ElementsAre("quiet_hours the clock reads 1970-01-02 23:00:00 UTC, before this build's " + build_text +
                                ": quiet hours are off until it is set",
                            "quiet_hours the clock is set: quiet hours apply"));
}

TEST(MaxVolume, TheStepsStopAtItByKeyAndVoiceAndGoDownAsBefore)
{
    app_data& data = test::make_app_data();
    data.settings_.max_volume = 100;
    std::vector<int> values;
    for (const bool down : {false, false, false, true, true, false}) {
        adjustVolume(data, down);
        values.push_back(data.current_volume_.load());
    }
    // From 90 a step up would reach 109, so the first stops at 100 and the next two stay there.
    // Two steps down give 85 and 72, and the last step up reaches 94, under the limit.
    EXPECT_EQ(values, (std::vector<int>{100, 100, 100, 85, 72, 94}));
}

}  // namespace
}  // namespace kuv
