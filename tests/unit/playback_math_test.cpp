#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "app_data.h"
#include "playback.h"
#include "test_support.h"

namespace kuv {
namespace {

std::vector<int> steps_from_start(bool down, size_t count)
{
    test::make_app_data();
    std::vector<int> values;
    for (size_t i = 0; i < count; ++i) {
        adjustVolume(down);
        values.push_back(global_data->current_volume_.load());
    }
    return values;
}

TEST(Volume, StepsUpFromTheStartValueToTheTop)
{
    const std::vector<int> expected = {109, 125, 138, 149, 158, 166, 172, 177, 181, 185, 188, 191, 193,
                                       195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 206, 206};
    EXPECT_EQ(steps_from_start(false, expected.size()), expected);
}

TEST(Volume, StepsDownFromTheStartValueToTheBottom)
{
    const std::vector<int> expected = {76, 65, 56, 48, 41, 36, 31, 27, 24, 21,
                                       19, 17, 16, 15, 14, 13, 12, 11, 11, 11};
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
        adjustVolume(c.down);
        EXPECT_EQ(global_data->current_volume_.load(), c.to) << c.from << (c.down ? " down" : " up");
    }
}

TEST(Volume, ConcurrentStepsAreNotLost)
{
    test::make_app_data();
    // Up steps commute, so the end value is known whatever the interleaving.
    std::thread a([] { for (int i = 0; i < 10; ++i) adjustVolume(false); });
    std::thread b([] { for (int i = 0; i < 10; ++i) adjustVolume(false); });
    a.join();
    b.join();
    EXPECT_EQ(global_data->current_volume_.load(), 201);  // the 20th up step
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
    EXPECT_EQ(data.current_dialog_id_, "0");
    EXPECT_EQ(data.keys_fd_, -1);
    EXPECT_EQ(data.current_volume_.load(), 90);
    EXPECT_EQ(data.wakeup_words, (std::vector<std::string>{"/wakeup_1_ai.mp3", "/wakeup_1_enne.mp3",
                                                           "/wakeup_1_wozai.mp3", "/wakeup_1_zaine.mp3"}));
    EXPECT_EQ(data.default_tts,
              (std::vector<std::string>{"/default_1.mp3", "/default_2.mp3", "/default_3.mp3", "/default_4.mp3"}));
}

}  // namespace
}  // namespace kuv
