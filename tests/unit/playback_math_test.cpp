#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "parlomat/devices/playback.h"
#include "parlomat/state/app_data.h"
#include "tests/support/in_process/daemon_record.h"

namespace kuv {
namespace {

std::vector<int> steps_from_start(bool down, size_t count)
{
    test::make_app_data();
    std::vector<int> values;
    for (size_t i = 0; i < count; ++i) {
        adjustVolume(*global_data, down);
        values.push_back(global_data->current_volume_.load());
    }
    return values;
}

TEST(Volume, StepsUpFromTheStartValueToTheTop)
{
    const std::vector<int> expected = {109, 125, 138, 149, 158, 166, 172, 177, 181, 185, 188, 191, 193, 195,
                                       196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 206, 206};
    EXPECT_EQ(steps_from_start(false, expected.size()), expected);
}

TEST(Volume, StepsDownFromTheStartValueToTheBottom)
{
    const std::vector<int> expected = {76, 65, 56, 48, 41, 36, 31, 27, 24, 21, 19, 17, 16, 15, 14, 13, 12, 11, 11, 11};
    EXPECT_EQ(steps_from_start(true, expected.size()), expected);
}

TEST(Volume, StepsFromChosenValues)
{
    struct Case {
        int from;
        bool down;
        int to;
    };
    test::make_app_data();
    for (const Case& c : {Case{206, false, 206}, Case{200, false, 201}, Case{11, true, 11}, Case{12, true, 11}}) {
        global_data->current_volume_ = c.from;
        adjustVolume(*global_data, c.down);
        EXPECT_EQ(global_data->current_volume_.load(), c.to) << c.from << (c.down ? " down" : " up");
    }
}

// Spins until `condition` holds; yields now and then so that a waiter that
// shares a core with the thread it waits for lets that thread run.
template <class Condition>
void spin_until(Condition condition)
{
    for (int spins = 1; !condition(); ++spins) {
        if (spins % 1000 == 0) {
            std::this_thread::yield();
        }
    }
}

// The key thread and the interpreter may step at the same moment. Two
// threads meet at a barrier before each round, many rounds over, and then
// step ten times each: a step that read, computed and stored without
// retrying would lose some of the other's. Up steps commute, so the end of a
// round is known whatever the interleaving.
TEST(Volume, ConcurrentStepsAreNotLost)
{
    test::make_app_data();
    // ThreadSanitizer reports an unguarded step in any round by itself, and
    // its instrumented spinning is slow.
    const int k_rounds = test::k_sanitizer_build ? 2000 : 100000;
    constexpr int k_steps = 10;
    constexpr int k_twenty_up_steps_from_90 = 201;
    std::atomic<int> arrived{0};
    std::atomic<int> lost{0};
    const auto stepper = [&](bool checks) {
        for (int r = 1; r <= k_rounds; ++r) {
            // Both arrive at 2r - 1 and 2r: the second arrival releases both.
            arrived.fetch_add(1);
            spin_until([&] { return arrived.load() >= 2 * (2 * r - 1); });
            for (int i = 0; i < k_steps; ++i) {
                adjustVolume(*global_data, false);
            }
            arrived.fetch_add(1);
            spin_until([&] { return arrived.load() >= 2 * (2 * r); });
            if (checks) {
                lost += global_data->current_volume_.load() != k_twenty_up_steps_from_90;
                global_data->current_volume_ = 90;
            }
        }
    };
    std::thread other(stepper, false);
    stepper(true);
    other.join();
    EXPECT_EQ(lost.load(), 0) << "rounds in which a step was lost";
}

TEST(RandomGenerator, StaysInItsRangeAndReachesBothEnds)
{
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int value = randomGenerator(0, 3);
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 3);
        seen.insert(value);
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(randomGenerator(7, 7), 7);
}

TEST(AppData, StartsIdleWithBothPromptLists)
{
    const app_data data;
    EXPECT_EQ(data.dialog_.dialog_id(), "0");
    EXPECT_EQ(data.keys_fd_, -1);
    EXPECT_EQ(data.current_volume_.load(), 90);
    EXPECT_EQ(data.wakeup_words, (std::vector<std::string>{"/wakeup_1_ai.mp3", "/wakeup_1_enne.mp3",
                                                           "/wakeup_1_wozai.mp3", "/wakeup_1_zaine.mp3"}));
    EXPECT_EQ(data.default_tts,
              (std::vector<std::string>{"/default_1.mp3", "/default_2.mp3", "/default_3.mp3", "/default_4.mp3"}));
}

}  // namespace
}  // namespace kuv
