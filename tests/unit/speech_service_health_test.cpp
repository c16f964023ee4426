// The speech service's health behind speech_down_cue, on a clock of the
// test's own: when failures make it down, how long answers leave it alone,
// the pause doubling up to its longest, and a success ending it.
#include "parlomat/speech/speech_service_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/in_process/daemon_log.h"

namespace kuv {
namespace {

using std::chrono::seconds;
using testing::ElementsAre;
using testing::IsEmpty;

class ServiceHealth : public testing::Test {
protected:
    // One request's outcome.
    SpeechServiceNote request(bool answered)
    {
        EXPECT_TRUE(health_.may_ask()) << "asked while it is to be left alone";
        SpeechServiceNote note;
        health_.note_request(answered, note, "caller");
        return note;
    }

    // Whether the service may be asked `after` from now, the clock left there.
    bool may_ask_after(seconds after)
    {
        now_ += after;
        return health_.may_ask();
    }

    std::chrono::steady_clock::time_point now_{seconds(1000)};
    SpeechServiceHealth health_{[this] { return now_; }};
    test::DaemonLog log_;
};

TEST_F(ServiceHealth, TwoFailuresInARowPauseItAndASuccessEndsThePause)
{
    const SpeechServiceNote first = request(false);
    EXPECT_TRUE(first.failed);
    EXPECT_FALSE(first.down) << "one failure is not yet down";
    EXPECT_THAT(log_.take(), IsEmpty());

    const SpeechServiceNote second = request(false);
    EXPECT_TRUE(second.failed);
    EXPECT_TRUE(second.down);
    EXPECT_THAT(log_.take(), ElementsAre("caller the speech service is down after 2 failed syntheses in a row: "
                                         "answers leave it alone for 30 s"));

    EXPECT_FALSE(may_ask_after(seconds(0)));
    EXPECT_FALSE(may_ask_after(seconds(29)));
    EXPECT_TRUE(may_ask_after(seconds(1))) << "the pause is over: one answer probes";

    const SpeechServiceNote back = request(true);
    EXPECT_FALSE(back.failed);
    EXPECT_FALSE(back.down);
    EXPECT_TRUE(back.came_back);
    EXPECT_THAT(log_.take(), ElementsAre("caller the speech service answers again"));

    const SpeechServiceNote up = request(true);
    EXPECT_FALSE(up.came_back) << "only the answer that found it back says so";
    EXPECT_THAT(log_.take(), IsEmpty());
}

TEST_F(ServiceHealth, AFailedProbeDoublesThePauseUpToFiveMinutes)
{
    request(false);
    request(false);
    log_.take();
    std::vector<long> pauses;
    for (int probe = 0; probe < 6; ++probe) {
        ASSERT_TRUE(may_ask_after(seconds(300)));
        const SpeechServiceNote failed = request(false);
        EXPECT_TRUE(failed.down);
        long pause = 0;
        while (!may_ask_after(seconds(1))) {
            ++pause;
        }
        pauses.push_back(pause + 1);
        now_ -= seconds(300);  // the next probe's 300 s start at the pause's end
    }
    EXPECT_EQ(pauses, (std::vector<long>{60, 120, 240, 300, 300, 300}));
    EXPECT_THAT(log_.take(), ElementsAre("caller the speech service is still down: answers leave it alone for 60 s",
                                         "caller the speech service is still down: answers leave it alone for 120 s",
                                         "caller the speech service is still down: answers leave it alone for 240 s",
                                         "caller the speech service is still down: answers leave it alone for 300 s",
                                         "caller the speech service is still down: answers leave it alone for 300 s",
                                         "caller the speech service is still down: answers leave it alone for 300 s"));

    ASSERT_TRUE(may_ask_after(seconds(300)));
    EXPECT_TRUE(request(true).came_back);
    // Up again, the count starts over: one failure is not yet down, and the
    // next pause is the first one's length again.
    EXPECT_FALSE(request(false).down);
    EXPECT_FALSE(request(true).failed);
    request(false);
    EXPECT_TRUE(request(false).down);
    EXPECT_FALSE(may_ask_after(seconds(29)));
    EXPECT_TRUE(may_ask_after(seconds(1)));
}

TEST_F(ServiceHealth, AFailureBetweenSuccessesIsNoPause)
{
    for (const bool answered : {false, true, false, true, false}) {
        EXPECT_FALSE(request(answered).down);
    }
    EXPECT_TRUE(health_.may_ask());
    EXPECT_THAT(log_.take(), IsEmpty());
}

}  // namespace
}  // namespace kuv
