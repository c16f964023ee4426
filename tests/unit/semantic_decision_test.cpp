// Every row of the interpreter's decision tables, by domain and by
// operation: what the speaker says, plays and does with the volume for one
// semantic result. No speech service, channel or file is involved.
#include "parlomat/semantics/semantic_decision.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mailbox/records.h"
#include "parlomat/base/event_log.h"
#include "parlomat/semantics/semantics.h"
#include "parlomat/state/app_data.h"
#include "tests/support/daemon_lines.h"
#include "tests/support/in_process/daemon_log.h"
#include "tests/support/in_process/daemon_record.h"

namespace kuv {
namespace {

using namespace KuvPlayerOpration;

// Expected when a text or music answer is null or absent. An answer that is there but holds no
// usable text gives an empty string instead, so the rows keep the two outcomes apart.
const std::string k_server_error = "服务器返回结果错误";
// The rows compare complete texts: the query "暂停" gives "好的,暂停".
const std::string k_ok = "好的,";

// One row: the semantic result as JSON text, then the four fields expected of the decision. For
// "upvolume" with the query "大声" they are Op_volume_up, "好的,大声", an empty URI and +1.
struct DecisionCase {
    // Becomes part of the test's name, so it has to be unique within its instantiation and made of
    // letters, digits and underscores.
    const char* name;
    const char* semantics;
    int play_action;
    std::string tts_text;
    std::string music_uri;
    // +1 is a step up, -1 a step down, and 0 leaves the volume alone.
    int volume_step;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecisionCase. A failure then shows the JSON text in place of the struct's raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* os)
{
    *os << c.semantics;
}

class Decision : public testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, FollowsTheTable)
{
    const DecisionCase& c = GetParam();
    // Malformed JSON in a row throws here and fails that row. The checks below are EXPECTs, so one
    // run reports each field that differs.
    const SemanticDecision decision = decide_semantics(json::parse(c.semantics));
    EXPECT_EQ(decision.play_action, c.play_action);
    EXPECT_EQ(decision.tts_text, c.tts_text);
    EXPECT_EQ(decision.music_uri, c.music_uri);
    EXPECT_EQ(decision.volume_step, c.volume_step);
}

// Shared by both instantiations. A row is reported as, for example,
// ByDomain/Decision.FollowsTheTable/chat, and can be picked by that name with a test filter.
std::string case_name(const testing::TestParamInfo<DecisionCase>& info)
{
    return info.param.name;
}

// By domain. The text domains speak the answer's "content"; music speaks the
// song's title and plays its URL; a domain without an answer of its own, or
// a missing answer, gets a default prompt or the server error text.
INSTANTIATE_TEST_SUITE_P(
    ByDomain, Decision,
    testing::Values(
        DecisionCase{"chat", R"({"serviceType":"chat","answer":{"content":"你好"}})", Op_play, "你好", "", 0},
        DecisionCase{"faq", R"({"serviceType":"faq","answer":{"content":"答案"}})", Op_play, "答案", "", 0},
        DecisionCase{"datetime", R"({"serviceType":"datetime","answer":{"content":"八点"}})", Op_play, "八点", "", 0},
        DecisionCase{"calc", R"({"serviceType":"calc","answer":{"content":"4"}})", Op_play, "4", "", 0},
        DecisionCase{"weather", R"({"serviceType":"weather","answer":{"content":"晴"}})", Op_play, "晴", "", 0},
        DecisionCase{"story", R"({"serviceType":"story","answer":{"content":"从前"}})", Op_play, "从前", "", 0},
        DecisionCase{"text_array_takes_the_first",
                     R"({"serviceType":"chat","answer":[{"content":"一"},{"content":"二"}]})", Op_play, "一", "", 0},
        DecisionCase{"text_array_first_without_content",
                     R"({"serviceType":"chat","answer":[{"text":"一"},{"content":"二"}]})", Op_play, "", "", 0},
        DecisionCase{"text_array_first_not_an_object", R"({"serviceType":"chat","answer":["一",{"content":"二"}]})",
                     Op_play, "", "", 0},
        DecisionCase{"text_empty_array", R"({"serviceType":"chat","answer":[]})", Op_play, "", "", 0},
        DecisionCase{"text_without_content", R"({"serviceType":"chat","answer":{"text":"x"}})", Op_play, "", "", 0},
        DecisionCase{"text_scalar_answer", R"({"serviceType":"chat","answer":"x"})", Op_play, "", "", 0},
        DecisionCase{"text_null_answer", R"({"serviceType":"weather","answer":null})", Op_play, k_server_error, "", 0},
        DecisionCase{"text_no_answer", R"({"serviceType":"story"})", Op_play, k_server_error, "", 0},
        DecisionCase{"music", R"({"serviceType":"music","answer":[{"url":"http://m/1.mp3","text":"歌"}]})", Op_play,
                     "歌", "http://m/1.mp3", 0},
        DecisionCase{"music_object", R"({"serviceType":"music","answer":{"url":"u","text":"歌"}})", Op_play, "歌", "u",
                     0},
        DecisionCase{"music_without_title", R"({"serviceType":"music","answer":[{"url":"u"}]})", Op_play, "", "u", 0},
        DecisionCase{"music_without_url", R"({"serviceType":"music","answer":[{"text":"歌"}]})", Op_play, "", "", 0},
        DecisionCase{"music_null_answer", R"({"serviceType":"music","answer":null})", Op_play, k_server_error, "", 0},
        DecisionCase{"music_no_answer", R"({"serviceType":"music"})", Op_play, k_server_error, "", 0},
        DecisionCase{"unknown_domain", R"({"serviceType":"radio","answer":{"content":"x"}})", Op_play, "", "", 0},
        DecisionCase{"domain_case_matters", R"({"serviceType":"Chat","answer":{"content":"x"}})", Op_play, "", "", 0},
        DecisionCase{"unknown_domain_needs_no_answer", R"({"serviceType":""})", Op_play, "", "", 0}),
    case_name);

// By operation: the confirmation "好的,<query>" for each; the song
// operations speak the song's title instead when the answer has one, and
// the volume operations step the volume once.
INSTANTIATE_TEST_SUITE_P(
    ByOperation, Decision,
    testing::Values(
        DecisionCase{"pause", R"({"serviceType":"smartHome","operation":"pause","query":"暂停"})", Op_pause,
                     k_ok + "暂停", "", 0},
        DecisionCase{"continue", R"({"serviceType":"smartHome","operation":"continue","query":"继续"})", Op_resume,
                     k_ok + "继续", "", 0},
        DecisionCase{"upvolume", R"({"serviceType":"smartHome","operation":"upvolume","query":"大声"})", Op_volume_up,
                     k_ok + "大声", "", +1},
        DecisionCase{"downvolume", R"({"serviceType":"smartHome","operation":"downvolume","query":"小声"})",
                     Op_volume_down, k_ok + "小声", "", -1},
        DecisionCase{"stop", R"({"serviceType":"smartHome","operation":"stop","query":"停"})", Op_stop, k_ok + "停", "",
                     0},
        DecisionCase{
            "next",
            R"({"serviceType":"smartHome","operation":"next","query":"下一首","answer":[{"url":"u2","text":"二"}]})",
            Op_play_next, "二", "u2", 0},
        DecisionCase{"next_without_answer", R"({"serviceType":"smartHome","operation":"next","query":"下一首"})",
                     Op_play_next, k_ok + "下一首", "", 0},
        DecisionCase{
            "previous",
            R"({"serviceType":"smartHome","operation":"previous","query":"上一首","answer":{"url":"u0","text":"零"}})",
            Op_play_previous, "零", "u0", 0},
        DecisionCase{"previous_untitled",
                     R"({"serviceType":"smartHome","operation":"previous","query":"上一首","answer":{"url":"u0"}})",
                     Op_play_previous, k_ok + "上一首", "u0", 0},
        DecisionCase{
            "newsongplay",
            R"({"serviceType":"smartHome","operation":"newsongplay","query":"换一首","answer":[{"url":"n","text":"新"}]})",
            Op_play, "新", "n", 0},
        DecisionCase{"newsongplay_without_answer",
                     R"({"serviceType":"smartHome","operation":"newsongplay","query":"换一首"})", Op_play,
                     k_ok + "换一首", "", 0},
        DecisionCase{"operation_in_capitals", R"({"serviceType":"smartHome","operation":"UpVolume","query":"大声"})",
                     Op_volume_up, k_ok + "大声", "", +1},
        DecisionCase{"unknown_operation", R"({"serviceType":"smartHome","operation":"dance","query":"跳舞"})", Op_play,
                     k_ok + "跳舞", "", 0},
        DecisionCase{"operation_ignores_its_answer_text",
                     R"({"serviceType":"smartHome","operation":"pause","query":"暂停","answer":{"content":"x"}})",
                     Op_pause, k_ok + "暂停", "", 0}),
    case_name);

// A wrong type and a missing field can end differently: a chat answer without "content" gives an
// empty text in the table above, while "content":7 throws here. For smartHome, both "operation"
// and "query" have to be there.
TEST(DecisionErrors, AResultMissingARequiredFieldIsAJsonError)
{
    // The first three fail at the serviceType: absent, a number, and a result that is an array
    // rather than an object. The next three fail at the operation or the query, and the last two
    // at a text that is a number.
    const char* const results[] = {
        R"({})",
        R"({"serviceType":5})",
        R"([1])",
        R"({"serviceType":"smartHome","query":"暂停"})",
        R"({"serviceType":"smartHome","operation":"pause"})",
        R"({"serviceType":"smartHome","operation":7,"query":"暂停"})",
        R"({"serviceType":"chat","answer":{"content":7}})",
        R"({"serviceType":"music","answer":{"url":"u","text":7}})",
    };
    for (const char* result : results) {
        // json::parse() also reports bad syntax with a type derived from json::exception, so a row
        // has to be valid JSON for the throw to come from decide_semantics(). The base type covers
        // both a missing key and a wrong type, which the library reports with different classes.
        EXPECT_THROW(decide_semantics(json::parse(result)), json::exception) << result;
    }
}

// No result at all: the interpreter says so and leaves the session alone,
// without the event log's milestones or a post to the player.
TEST(SemanticsParser, NoResultIsOnlyLogged)
{
    // Sets up the record that global_data refers to below. The event log is then removed, so that
    // finding it after the call would mean the call had written it.
    test::make_app_data();
    ::unlink(k_log_file);
    // Collects the debug messages written while the lambda runs. The null pointer is the missing
    // result.
    const auto messages = test::debug_messages_of([] { semantics_parser(*global_data, nullptr); });
    // Compared as a whole vector, so a second message, such as one from a post to the player,
    // would fail the test too.
    EXPECT_EQ(messages, std::vector<std::string>{daemon_lines::k_semantics_message + "(null)"});
    struct stat info {};
    // A non-zero return means that the file could not be found again after the unlink.
    EXPECT_NE(::stat(k_log_file, &info), 0) << "an event was logged";
    // Asked once the call has returned, so a session lock taken and not given back would show here
    // as busy.
    EXPECT_FALSE(BusyMark::busy(global_data->data_mtx_.holds().stretch())) << "the session lock is still held";
}

}  // namespace
}  // namespace kuv
