/*
 * Checks parse_line, which turns one line of text into an Action: a delay in milliseconds, a kind,
 * then the fields that kind takes. Accepted lines are compared field by field. Refused ones must
 * return false, and the error text then tells a line that is merely skipped from one that is
 * malformed.
 */
#include <gtest/gtest.h>

#include "sim/engine/scenario.h"

namespace simengine {
namespace {

TEST(SimScenario, ReadsTheThreeKindsOfLine)
{
    Action action;
    std::string error;
    ASSERT_TRUE(parse_line("250 wakeup d-1 小酷小酷 -0.5", action, error)) << error;
    EXPECT_EQ(action.kind, Action::Kind::wakeup);
    EXPECT_EQ(action.delay_ms, 250);
    EXPECT_EQ(action.dialog_id, "d-1");
    EXPECT_EQ(action.key_word, "小酷小酷");
    EXPECT_FLOAT_EQ(action.angle, -0.5F);

    // The message is the rest of the line kept verbatim: the two spaces inside "a  b" must
    // survive.
    ASSERT_TRUE(parse_line(R"(0 event d-1 SEMANTICS 0 {"serviceType": "chat", "q": "a  b"})", action, error));
    EXPECT_EQ(action.kind, Action::Kind::event);
    EXPECT_EQ(action.type, 4);
    EXPECT_EQ(action.msg, R"({"serviceType": "chat", "q": "a  b"})");

    // A pair of quotes stands for an empty dialog id, and the message may be left out altogether.
    // The names VAD and VAD_BEGIN_TIMEOUT both read as 3, one as type and one as rc.
    ASSERT_TRUE(parse_line("5 event \"\" VAD VAD_BEGIN_TIMEOUT", action, error));
    EXPECT_EQ(action.dialog_id, "");
    EXPECT_EQ(action.type, 3);
    EXPECT_EQ(action.rc, 3);
    EXPECT_EQ(action.msg, "");

    ASSERT_TRUE(parse_line("0 status 7 back again", action, error));
    EXPECT_EQ(action.kind, Action::Kind::status);
    EXPECT_EQ(action.code, 7);
    EXPECT_EQ(action.msg, "back again");
}

TEST(SimScenario, ReadsAClientIdChange)
{
    Action action;
    std::string error;
    ASSERT_TRUE(parse_line("100 client_id sim-client 0002", action, error)) << error;
    EXPECT_EQ(action.kind, Action::Kind::client_id);
    EXPECT_EQ(action.delay_ms, 100);
    EXPECT_EQ(action.msg, "sim-client 0002");

    EXPECT_FALSE(parse_line("100 client_id  ", action, error));
    EXPECT_NE(error, "");
}

TEST(SimScenario, SkipsCommentsAndExplainsBadLines)
{
    Action action;
    std::string error;
    // The return value is false here as for a bad line, so the empty error is what marks a skip.
    for (const char* skipped : {"", "   ", "# a comment", "  # indented"}) {
        EXPECT_FALSE(parse_line(skipped, action, error));
        EXPECT_EQ(error, "") << skipped;
    }
    // What the error names, and the delay the line still takes.
    const struct {
        const char* line;
        const char* named;
        // Zero where the delay itself cannot be read or is negative.
        int delay_ms;
    } bad_lines[] = {
        {"wakeup d 1 2", "delay", 0},
        {"-1 wakeup d k 1", "delay", 0},
        {"10 wakeup d k", "<angle>", 10},
        {"10 wakeup d k north", "the angle 'north' is not a number", 10},
        {"20 event d SEMANTIC 0 x",
         "unknown type 'SEMANTIC' (a number or ERROR, FINAL_RESULT, SEMANTICS, "
         "TEMP_RESULT or VAD)",
         20},
        {"20 event d VAD VAD_EDN", "unknown rc 'VAD_EDN' (a number or VAD_BEGIN,", 20},
        {"20 event d VAD", "no rc (a number or", 20},
        {"30 status SOMETIMES x", "unknown code 'SOMETIMES'", 30},
        {"40 shout hello", "unknown kind 'shout'", 40},
    };
    for (const auto& bad : bad_lines) {
        // Without this reset, the three rows in a row that expect 20 could pass on a delay left
        // over from the row before.
        action = Action{};
        EXPECT_FALSE(parse_line(bad.line, action, error));
        EXPECT_NE(error.find(bad.named), std::string::npos) << bad.line << ": " << error;
        EXPECT_EQ(action.delay_ms, bad.delay_ms) << bad.line;
    }
}

}  // namespace
}  // namespace simengine
