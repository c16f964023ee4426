// log_level through the real daemon: one dialog, answered whatever the
// level, with each debug logger writing only what its level lets through.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

// The whole engine result for the dialog. Being a chat answer with content, it gives the daemon
// something to post to the player, which the test waits for at each level.
constexpr const char* k_chat = R"({"serviceType":"chat","answer":{"content":"你好"}})";

// Counts lines, not occurrences: a line that holds the part twice still adds one.
long lines_holding(const std::vector<std::string>& lines, const std::string& part)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

struct LevelCase {
    const char* level;
    // Debug lines after the settings' own, which come before the level is set.
    bool debug_lines;
};

// GoogleTest finds this by argument-dependent lookup and prints the level's name for a failing
// case instead of the struct's raw bytes.
void PrintTo(const LevelCase& level, std::ostream* out)
{
    *out << level.level;
}

class LogLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(LogLevel, SetsBothDebugLoggers)
{
    SpeakerOptions options;
    options.settings = std::string("[Speaker]\nlog_level=") + GetParam().level + "\n";
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));
    speaker.say({wakeup_line("l1"), event_line("l1", "VAD VAD_END"), semantics_line("l1", k_chat)});
    const auto result = wait_for_callback(speaker, "l1", k_semantics);
    ASSERT_TRUE(result) << speaker.diagnostics();
    // Only a record later than the result's callback counts as the answer, so a silent logger
    // cannot hide a dialog that went unanswered.
    ASSERT_TRUE(wait_for_record_after(speaker, result->mono_ns)) << "no answer\n" << speaker.diagnostics();
    // Stopped before the lines are read, so that the closing line checked below is among them.
    ASSERT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();

    const std::vector<std::string> lines = speaker.daemon_lines();
    EXPECT_TRUE(lines_in_order(lines, {daemon_lines::k_started, daemon_lines::k_stopped})) << "standard output stays";
    // This debug line comes out once even at "off", so it is taken from the daemon's count: at
    // "off" one debug line less this one leaves 0, which is what the case expects.
    const long settings_lines = lines_holding(lines, "load_settings settings in force");
    EXPECT_EQ(settings_lines, 1);
    const long daemon_debug = lines_holding(lines, "[parlomat] [debug]") - settings_lines;
    const long speech_debug = lines_holding(lines, "[kuv_external_bidu] [debug]");
    EXPECT_EQ(daemon_debug > 0, GetParam().debug_lines) << daemon_debug << " lines of parlomat";
    EXPECT_EQ(speech_debug > 0, GetParam().debug_lines) << speech_debug << " lines of kuv_external_bidu";
}

// The level becomes the end of the test's name, as in Settings/LogLevel.SetsBothDebugLoggers/off,
// so each must be unique and hold only characters GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Settings, LogLevel,
                         testing::Values(LevelCase{"debug", true}, LevelCase{"info", false}, LevelCase{"off", false}),
                         [](const testing::TestParamInfo<LevelCase>& level) { return std::string(level.param.level); });

}  // namespace
}  // namespace kuv::e2e
