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

    ASSERT_TRUE(parse_line(R"(0 event d-1 SEMANTICS 0 {"serviceType": "chat", "q": "a  b"})", action, error));
    EXPECT_EQ(action.kind, Action::Kind::event);
    EXPECT_EQ(action.type, 4);
    EXPECT_EQ(action.msg, R"({"serviceType": "chat", "q": "a  b"})");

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
    for (const char* skipped : {"", "   ", "# a comment", "  # indented"}) {
        EXPECT_FALSE(parse_line(skipped, action, error));
        EXPECT_EQ(error, "") << skipped;
    }
    for (const char* bad : {"wakeup d 1 2", "-1 wakeup d k 1", "0 wakeup d k", "0 event d NOPE 0 x",
                            "0 status SOMETIMES x", "0 shout hello"}) {
        EXPECT_FALSE(parse_line(bad, action, error));
        EXPECT_NE(error, "") << bad;
    }
}

}  // namespace
}  // namespace simengine
