/*
 * Checks which argument lists ask for usage, which are refused with the name of the argument at
 * fault, and what the accepted ones turn into. Apart from the usage text, the tests pass their
 * arguments without the program name to one helper, which adds it and calls the parser. They
 * compare the returned status and then the parsed fields or the error text. The idle time is taken
 * from a parsed command line, so it is tested together with the reading of the run time.
 */
#include "parlomat/command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kuv {
namespace {

// Takes the vector by value because the program name goes in at its front: parse({"/cfg"}) reaches
// the parser with an argc of 2. No null pointer follows the last argument, as it would in main's
// argv, so the parser has to go by argc.
ParseResult parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "parlomat");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, TooFewArgumentsAskForUsage)
{
    EXPECT_EQ(parse({}).status, ParseStatus::usage);
    EXPECT_EQ(parse({"/cfg"}).status, ParseStatus::usage);
    EXPECT_EQ(parse({"/cfg", "/res"}).status, ParseStatus::usage);
}

TEST(CommandLine, UsageTextNamesTheProgram)
{
    EXPECT_EQ(usage_text("./parlomat"),
              "usage: ./parlomat, config_path [dir_path] resource_path [dir_path] serial_num [int] "
              "runtime(sec) [angle] [ch num]\n");
}

TEST(CommandLine, SerialNumberKeepsItsTextAndGivesItsLeadingNumber)
{
    struct Case {
        const char* serial;
        int id;
    };
    // The text and the number are kept side by side: "0012" keeps its zeros and "12ab" its
    // letters, while the ids are 12 and 12. 2147483647 is the largest value accepted; one more is
    // refused further down.
    for (const Case& c : {Case{"0012", 12}, Case{"12ab", 12}, Case{"-7", -7}, Case{"2147483647", 2147483647}}) {
        const ParseResult result = parse({"/cfg", "/res", c.serial});
        ASSERT_EQ(result.status, ParseStatus::ok) << c.serial;
        EXPECT_EQ(result.command_line.serial_num, c.serial);
        EXPECT_EQ(result.command_line.id, c.id) << c.serial;
    }
}

TEST(CommandLine, RunTimeIsReadLikeAtoiAndLimitsTheRun)
{
    struct Case {
        const char* text;
        int seconds;
    };
    // Unlike a serial number, a run time without leading digits is accepted: "abc" reads as 0 and
    // still limits the run.
    for (const Case& c : {Case{"0", 0}, Case{"-5", -5}, Case{"abc", 0}, Case{"15", 15}, Case{"7x", 7}}) {
        const ParseResult result = parse({"/cfg", "/res", "1", c.text});
        ASSERT_EQ(result.status, ParseStatus::ok);
        EXPECT_TRUE(result.command_line.limit_time);
        EXPECT_EQ(result.command_line.run_time, c.seconds) << c.text;
    }
    const ParseResult unlimited = parse({"/cfg", "/res", "1"});
    EXPECT_FALSE(unlimited.command_line.limit_time);
}

// The run loop idles in whole two-second steps; a run time that reads as
// nothing goes straight to shut-down, and the longest one does not overflow.
TEST(CommandLine, TheRunTimeIdlesInWholeStepsOfTwoSeconds)
{
    struct Case {
        const char* text;
        long seconds;
    };
    // Odd times round up to the next even second, so 3 gives 4. 2147483647 gives 2147483648, one
    // more than a 32-bit int holds, so the sum needs a wider type than the parsed run time.
    for (const Case& c : {Case{"0", 0}, Case{"-5", 0}, Case{"abc", 0}, Case{"1", 2}, Case{"2", 2}, Case{"3", 4},
                          Case{"2147483647", 2147483648L}}) {
        const ParseResult result = parse({"/cfg", "/res", "1", c.text});
        ASSERT_EQ(result.status, ParseStatus::ok);
        EXPECT_EQ(idle_time(result.command_line), std::chrono::seconds(c.seconds)) << c.text;
    }
    // No run time means no limit, which is an absent value and not zero seconds; zero would end
    // the run at once.
    EXPECT_EQ(idle_time(parse({"/cfg", "/res", "1"}).command_line), std::nullopt);
}

TEST(CommandLine, FurtherArgumentsChangeNothing)
{
    const ParseResult result = parse({"/cfg", "/res", "3", "8", "extra", "more"});
    ASSERT_EQ(result.status, ParseStatus::ok);
    EXPECT_EQ(result.command_line.config_path, "/cfg");
    EXPECT_EQ(result.command_line.resource_path, "/res");
    EXPECT_EQ(result.command_line.run_time, 8);
}

TEST(CommandLine, RejectsWhatTheEngineCannotTake)
{
    const std::string longest(127, 'c');
    const std::string too_long(128, 'c');
    EXPECT_EQ(parse({longest.c_str(), "/res", "1"}).status, ParseStatus::ok);

    struct Case {
        std::string config;
        const char* serial;
        const char* named;
    };
    // Each case breaks a single argument, so the error has to name that one. An empty serial
    // number counts as one without a leading number.
    for (const Case& c :
         {Case{too_long, "1", "config_path"}, Case{"/cfg", "abc", "serial_num"}, Case{"/cfg", "", "serial_num"},
          Case{"/cfg", "2147483648", "serial_num"}, Case{"/cfg", "-99999999999", "serial_num"}}) {
        const ParseResult result = parse({c.config.c_str(), "/res", c.serial});
        EXPECT_EQ(result.status, ParseStatus::invalid) << c.serial;
        EXPECT_NE(result.error.find(c.named), std::string::npos) << result.error;
    }
}

// The prompt paths go into the player's record as they are, where a space
// would split a field and a control byte cut it.
TEST(CommandLine, RejectsAResourcePathThePlayerRecordCannotCarry)
{
    struct Case {
        std::string resource_path;
        bool accepted;
    };
    // A percent sign and multi-byte characters pass unchanged. The refused paths have their bad
    // byte at the start, in the middle or at the end, so checking only one end would not do.
    const Case cases[] = {
        {"/usr/share/parlomat/res/", true},
        {"/res/月亮/", true},
        {"/res/100%/", true},
        {"/my res/", false},
        {"/res\t/", false},
        {"/res/\n", false},
        {"/res\x7F/", false},
        {"\x1F/res/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource_path);
        const ParseResult result = parse({"/cfg", c.resource_path.c_str(), "1"});
        if (c.accepted) {
            EXPECT_EQ(result.status, ParseStatus::ok);
            EXPECT_EQ(result.command_line.resource_path, c.resource_path);
        } else {
            EXPECT_EQ(result.status, ParseStatus::invalid);
            EXPECT_NE(result.error.find("resource_path '" + c.resource_path + "'"), std::string::npos) << result.error;
        }
    }
}

}  // namespace
}  // namespace kuv
