// Input from the cloud and the engine that must not end the daemon: results
// nested without bound or larger than any answer, texts that would make log
// lines without bound, angles no int can hold, and a stack overflow on a
// thread the daemon did not start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parlomat/base/log_text.h"
#include "parlomat/engine/cloud_events.h"
#include "parlomat/engine/wakeup.h"
#include "parlomat/semantics/semantic_decision.h"
#include "parlomat/semantics/semantics.h"
#include "parlomat/speech/voice_server.h"
#include "parlomat/state/app_data.h"
#include "tests/support/child_process.h"
#include "tests/support/daemon_lines.h"
#include "tests/support/in_process/daemon_log.h"
#include "tests/support/in_process/daemon_record.h"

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
    return test::debug_messages_of([&] { semantics_parser(data, semantics.c_str()); });
}

TEST(ResultDepth, ResultsNestedDeeperThanTheBoundGetADefaultPromptAndAreNeverWalked)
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
        {"unclosed", std::string(100000, '['), true},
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
            EXPECT_THAT(messages, Contains(daemon_lines::k_speaking)) << "no default prompt";
        } else {
            EXPECT_THAT(messages, Not(Contains(k_too_deep)));
        }
    }
}

// Objects opened without a key are no JSON at the second brace: the parser
// refuses them there, long before their depth would.
TEST(ResultDepth, BracesWithoutKeysAreRefusedAsTheParserFindsThem)
{
    const auto messages = messages_of_result(std::string(100000, '{'));
    EXPECT_THAT(messages, Contains(testing::StartsWith("semantics_parser unusable semantic result: "
                                                       "[json.exception.parse_error.101]")));
    EXPECT_THAT(messages, Contains(daemon_lines::k_speaking)) << "no default prompt";
}

TEST(ResultDepth, AThreeHundredKilobyteAnswerIsHandled)
{
    const std::string text(300 * 1024, 'a');
    const auto messages = messages_of_result(R"({"serviceType":"chat","answer":{"content":")" + text + R"("}})");
    EXPECT_THAT(messages, Contains(daemon_lines::k_played));
}

// A chat result of exactly `size` bytes that speaks `content`, padded with a
// member nobody reads.
std::string chat_result_of_size(size_t size, const std::string& content)
{
    const std::string head = R"({"serviceType":"chat","answer":{"content":")" + content + R"("},"padding":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST(ResultSize, ResultsLargerThanTheBoundGetADefaultPromptWithoutBeingParsed)
{
    const std::string k_too_large = "semantics_parser unusable semantic result: larger than 1048576 bytes";
    const std::string k_spoken = "semantics_parser Story or Cmd or Chitchat or Weathrer: tts text=在";
    struct Case {
        size_t size;
        bool too_large;
    };
    const std::vector<Case> cases = {
        {k_max_result_bytes, false},
        {k_max_result_bytes + 1, true},
        {20 * k_max_result_bytes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const auto messages = messages_of_result(chat_result_of_size(c.size, "在"));
        if (c.too_large) {
            EXPECT_THAT(messages, Contains(k_too_large));
            EXPECT_THAT(messages, Not(Contains(k_spoken)));
            EXPECT_THAT(messages, Contains(daemon_lines::k_speaking)) << "no default prompt";
        } else {
            EXPECT_THAT(messages, Not(Contains(k_too_large)));
            EXPECT_THAT(messages, Contains(k_spoken));
        }
    }
}

// Every line of the debug log that a dialog writes, the speech client's
// included, stays within a few kilobytes however much the engine and the
// cloud send: an id of 100,000 bytes, a key word of 100,000 bytes and a result
// just within the bound that speaks 300,000 bytes.
TEST(LogLines, NoLineCarriesMoreThanAFewKilobytesOfWhatPeersSent)
{
    constexpr size_t k_few_kilobytes = 3 * k_max_logged_text;
    app_data& data = test::make_app_data();
    data.voice_ser_ = std::make_shared<voiceServer>();
    const std::string dialog_id(100000, 'i');
    const std::string key_word(100000, 'k');
    const std::string result = chat_result_of_size(k_max_result_bytes, std::string(300000, 'a'));

    log::set_level("parlomat", log::Level::trace);
    const std::string output = test::stdout_of([&] {
        wakeup_cb(nullptr, dialog_id.c_str(), key_word.c_str(), 0.9F, 0, 90.0F, 0);
        net_event_cb(dialog_id.c_str(), MERVANI_SEMANTICS, 0, result.c_str());
    });
    data.tts_timer_->stop();

    EXPECT_THAT(output, testing::HasSubstr("get_tts_pcm curl_easy_perform() failed"));
    EXPECT_THAT(output, testing::HasSubstr(daemon_lines::k_played));
    size_t line_start = 0;
    while (line_start < output.size()) {
        const size_t line_end = std::min(output.find('\n', line_start), output.size());
        EXPECT_LE(line_end - line_start, k_few_kilobytes) << output.substr(line_start, 120);
        line_start = line_end + 1;
    }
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
