/*
 * Checks how named loggers are created, which sinks they receive and which levels they let
 * through. A logger takes its sinks when it is created, either from a configurer or from the
 * current default, and later lookups by name return that same object. Loggers and the default
 * sinks are process-wide and outlive each test, so the tests use different names and read the
 * current default before comparing with it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <string>
#include <vector>

#include "kuvlogger/kuv_logger.h"

namespace kuv::log {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// The default sinks as the process starts with them, taken before any test
// runs: other tests of the process (the speech client's) set a default of
// their own.
const sink_ptrs k_first_default = SinkConfiger::get_default();

// Records every line as the sink would write it.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines;

protected:
    // spdlog's base sink calls this with its mutex held. Formatting here with the sink's own
    // formatter lets a test see a change of layout as well as the text.
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        // The buffer is not null-terminated, so its size is passed along.
        lines.emplace_back(formatted.data(), formatted.size());
    }
    void flush_() override {}
};

TEST(Logger, GetCreatesOnceAndReturnsTheSameLogger)
{
    testing::internal::CaptureStdout();
    const logger_ptr first = get("component");
    const logger_ptr second = get("component");
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, second);
    EXPECT_EQ(output, "");
}

TEST(Logger, DuplicateNameWritesOneErrorLineAndKeepsTheLogger)
{
    auto sink = std::make_shared<RecordingSink>();
    const sink_ptrs sinks{sink};
    internal::config("dup", sinks);
    const logger_ptr original = get("dup");
    // The name is taken by now, so this call must leave the first logger registered and report
    // through the sinks it was given.
    internal::config("dup", sinks);

    ASSERT_EQ(sink->lines.size(), 1U);
    EXPECT_THAT(sink->lines[0],
                MatchesRegex(R"(\[\*\*\* KUV LOG ERROR \*\*\*\] \[dup\] \[logger with name 'dup' already exists\] )"
                             R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\])"
                             "\n"));
    EXPECT_EQ(get("dup"), original);
    // The sink still formats ordinary messages with the default layout.
    original->set_level(spdlog::level::trace);
    // The error line had a layout of its own, with the time last. This message shows that the
    // layout did not stay on the shared sink.
    original->debug("{} hello", "fn");
    ASSERT_EQ(sink->lines.size(), 2U);
    EXPECT_THAT(sink->lines[1], MatchesRegex(R"(\[[-0-9]+ [:.0-9]+\] \[dup\] \[debug\] fn hello)"
                                             "\n"));
}

TEST(Logger, TheFirstDefaultIsTheColourStandardOutput)
{
    // An assertion, since the next line indexes the first element.
    ASSERT_EQ(k_first_default.size(), 1U);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(k_first_default[0]), nullptr);
}

TEST(Logger, EmptyConfigurerFallsBackToTheDefaultSinks)
{
    // Read here because an earlier test may have replaced the first default.
    const sink_ptrs default_before = SinkConfiger::get_default();
    config("empty", SinkConfiger(true));
    EXPECT_EQ(get("empty")->sinks(), default_before);
    // An empty configurer must not leave later loggers without sinks, so the default stays as it
    // was.
    SinkConfiger(true).set_as_default();
    EXPECT_EQ(SinkConfiger::get_default(), default_before);
}

TEST(Logger, StdoutSinksAreProcessWideInstances)
{
    // True selects the sink with a mutex (mt), false the one without (st). Separate configurers
    // must hand out the same instance of each kind.
    const auto locked = SinkConfiger(true).add_stdout().sinks();
    const auto unlocked = SinkConfiger(false).add_stdout().sinks();
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_sink_mt>(locked[0]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_sink_st>(unlocked[0]), nullptr);
    EXPECT_EQ(SinkConfiger(true).add_stdout().sinks()[0], locked[0]);
    EXPECT_EQ(SinkConfiger(false).add_stdout().sinks()[0], unlocked[0]);
}

TEST(Logger, SettingANewDefaultSwitchesLoggersCreatedLater)
{
    const sink_ptrs default_before = SinkConfiger::get_default();
    // Setting a level creates the logger at once, with the default of that moment. Were it created
    // only by the lookup below, it would have the new sinks.
    set_level("early", Level::trace);
    SinkConfiger configer(true);
    configer.add_stdout().set_as_default();
    config("late", configer);

    EXPECT_EQ(get("early")->sinks(), default_before);
    EXPECT_EQ(get("late")->sinks(), configer.sinks());
    EXPECT_EQ(get("created_after")->sinks(), configer.sinks());
}

TEST(Logger, OnlyLoggersSetToTraceLetDebugThrough)
{
    // The plain sink writes no colour codes, which the pattern below would not match.
    SinkConfiger(true).add_stdout().set_as_default();
    set_level("parlomat", Level::trace);
    testing::internal::CaptureStdout();
    get("parlomat")->debug("{} visible", "fn");
    get("fresh")->debug("{} hidden", "fn");
    const std::string output = testing::internal::GetCapturedStdout();
    // The pattern must match the whole output, so a line from the other logger would fail it too.
    EXPECT_THAT(output, MatchesRegex(R"(\[[-0-9]+ [:.0-9]+\] \[parlomat\] \[debug\] fn visible)"
                                     "\n"));
}

}  // namespace
}  // namespace kuv::log
