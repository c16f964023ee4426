// Input from the cloud and the engine that must not end the daemon: results
// nested without bound, angles no int can hold, and a stack overflow on a
// thread the daemon did not start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_data.h"
#include "channel_support.h"
#include "child_process.h"
#include "cloud_events.h"
#include "semantics.h"
#include "test_support.h"
#include "voice_server.h"
#include "wakeup.h"

namespace kuv {
namespace {

using testing::Contains;
using testing::Not;

const std::string k_too_deep = "semantics_parser unusable semantic result: nested too deep";

// `levels` arrays inside one another, the innermost empty.
std::string nested_arrays(size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

std::vector<std::string> messages_of_result(const std::string& semantics)
{
    app_data& data = test::make_app_data();
    data.voice_ser_ = std::make_shared<voiceServer>();
    return test::debug_messages_of([&] { semantics_parser(semantics.c_str()); });
}

TEST(ResultDepth, ResultsNestedDeeperThanTheBoundGetADefaultPromptWithoutBeingParsed)
{
    struct Case {
        const char* name;
        std::string semantics;
        bool too_deep;
    };
    const std::vector<Case> cases = {
        // The object around "answer" is the first of 64 levels.
        {"64 levels", R"({"serviceType":"chat","answer":)" + nested_arrays(63) + "}", false},
        {"65 levels", R"({"serviceType":"chat","answer":)" + nested_arrays(64) + "}", true},
        {"100,000 levels in the answer", R"({"serviceType":"chat","answer":)" + nested_arrays(100000) + "}", true},
        {"100,000 levels at the top", nested_arrays(100000), true},
        {"unclosed", std::string(100000, '{'), true},
        {"brackets inside a string",
         R"({"serviceType":"news","answer":{"content":")" + std::string(1000, '[') + R"("}})", false},
        {"escaped quote then brackets",
         R"({"serviceType":"news","answer":{"content":"\")" + std::string(1000, '{') + R"("}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto messages = messages_of_result(c.semantics);
        if (c.too_deep) {
            EXPECT_THAT(messages, Contains(k_too_deep));
            EXPECT_THAT(messages, Contains("play_audio Enter. tts_text: ")) << "no default prompt";
        } else {
            EXPECT_THAT(messages, Not(Contains(k_too_deep)));
        }
    }
}

TEST(ResultDepth, AThreeHundredKilobyteAnswerIsHandled)
{
    const std::string text(300 * 1024, 'a');
    const auto messages = messages_of_result(R"({"serviceType":"chat","answer":{"content":")" + text + R"("}})");
    EXPECT_THAT(messages, Contains("play_audio Exit"));
}

TEST(LedAngle, EveryFloatGivesADefinedValue)
{
    constexpr float k_inf = std::numeric_limits<float>::infinity();
    constexpr int k_min = std::numeric_limits<int>::min();
    constexpr int k_max = std::numeric_limits<int>::max();
    struct Case {
        float angle;
        int expected;
    };
    const std::vector<Case> cases = {
        {0.0F, 0},
        {310.6F, 310},
        {-45.9F, -45},
        {std::nanf(""), 0},
        {-std::nanf(""), 0},
        {k_inf, k_max},
        {-k_inf, k_min},
        {3e9F, k_max},
        {-3e9F, k_min},
        // 2^31, the first float above the int range.
        {2147483648.0F, k_max},
        {-2147483648.0F, k_min},
        {std::numeric_limits<float>::max(), k_max},
        {std::numeric_limits<float>::lowest(), k_min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        EXPECT_EQ(led_angle(c.angle), c.expected);
    }
}

// The crash probe's command line: through the emulator in a cross build.
std::vector<std::string> crash_probe_command()
{
    std::vector<std::string> command;
    std::istringstream emulator(PARLOMAT_CROSSCOMPILING_EMULATOR);
    for (std::string word; emulator >> word;) {
        command.push_back(word);
    }
    command.emplace_back(PARLOMAT_CRASH_PROBE);
    return command;
}

TEST(CrashHandler, AStackOverflowOnAnyThreadPrintsATraceAndEndsByItsSignal)
{
    if (test::k_sanitizer_build) {
        GTEST_SKIP() << "the sanitizer reports the overflow itself";
    }
    const std::string output = test::make_temp_dir() + "/crash_probe.txt";
    test::ChildProcess probe(crash_probe_command(), test::output_appended_to(output));
    const int status = probe.wait();

    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // boost's trace numbers its frames: " 0# recurse(...) ...".
    EXPECT_THAT(test::read_file(output), testing::HasSubstr(" 0# "));
}

// Two engine threads report CONNECTED at once; ThreadSanitizer sees any
// unguarded write of the identifier.
TEST(ClientId, ConnectedReportsOnTwoThreadsAtOnceLeaveOneWholeIdentifier)
{
    app_data& data = test::make_app_data();
    const auto report = [] {
        for (int i = 0; i < 200; ++i) {
            net_status_cb(CONNECTED, "online");
        }
    };
    std::thread first(report);
    std::thread second(report);
    first.join();
    second.join();

    EXPECT_FALSE(data.client_Id_.empty());
    EXPECT_EQ(test::read_file(k_client_id_file), data.client_Id_);
}

}  // namespace
}  // namespace kuv
