#include "parlomat/semantics/domain_and_song_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/in_process/daemon_log.h"

namespace kuv {
namespace {

using namespace KuvSemanticsType;

// The match is case-sensitive and nothing is trimmed: "smartHome" gives Operation, but "smarthome"
// and "SMARTHOME" give None, as does "chat" with a space on either side.
TEST(DomainTagging, MapsServiceTypesExactly)
{
    struct Case {
        const char* service_type;
        DomainType domain;
    };
    const Case cases[] = {
        {"faq", Chitchat},   {"datetime", Chitchat}, {"chat", Chitchat}, {"calc", Chitchat},
        {"music", Music},    {"weather", Weather},   {"story", Story},   {"smartHome", Operation},
        {"smarthome", None}, {"Music", None},        {"", None},         {" chat", None},
        {"radio", None},     {"cmd", None},          {"chat ", None},    {"SMARTHOME", None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kuvnet_tag_domain(c.service_type), c.domain) << '"' << c.service_type << '"';
    }
}

struct SongCase {
    const char* name;
    const char* semantics;
    const char* url;
    const char* song_name;  // what the caller's "(kept)" title becomes
};

// Must stay in the namespace of SongCase, where GoogleTest finds it by argument lookup; a failure
// then shows the JSON instead of the raw bytes of the struct.
void PrintTo(const SongCase& c, std::ostream* os)
{
    *os << c.semantics;
}

class SongUrl : public testing::TestWithParam<SongCase> {};

// The entry with the address decides the title as well. In second_has_url, "A" is passed over with
// its entry and "B" is stored; in first_without_text_wins, u1 is taken and "B" is not borrowed
// from the later entry.
TEST_P(SongUrl, PicksTheFirstEntryWithAUrl)
{
    const SongCase& c = GetParam();
    // The marker survives unless the chosen entry has a text. An empty text counts as one:
    // url_untouched ends with "".
    std::string song_name = "(kept)";
    EXPECT_EQ(parse_kuvnet_song_url(json::parse(c.semantics), song_name), c.url);
    EXPECT_EQ(song_name, c.song_name);
}

// The name field becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Entries, SongUrl,
    testing::Values(
        SongCase{"object", R"({"answer":{"url":"http://a/1.mp3","text":"Song"}})", "http://a/1.mp3", "Song"},
        SongCase{"object_text_only", R"({"answer":{"text":"Song"}})", "", "(kept)"},
        SongCase{"object_url_only", R"({"answer":{"url":"u"}})", "u", "(kept)"},
        SongCase{"second_has_url", R"({"answer":[{"text":"A"},{"url":"u2","text":"B"}]})", "u2", "B"},
        SongCase{"first_without_text_wins", R"({"answer":[{"url":"u1"},{"url":"u2","text":"B"}]})", "u1", "(kept)"},
        SongCase{"skips_non_objects", R"({"answer":[1,"x",null,[{"url":"no"}],{"url":"u","text":"T"}]})", "u", "T"},
        SongCase{"empty_array", R"({"answer":[]})", "", "(kept)"}, SongCase{"null", R"({"answer":null})", "", "(kept)"},
        SongCase{"absent", R"({"serviceType":"music"})", "", "(kept)"},
        SongCase{"scalar", R"({"answer":"just text"})", "", "(kept)"},
        SongCase{"url_untouched", R"({"answer":{"url":"  ftp://x y ","text":""}})", "  ftp://x y ", ""}),
    [](const testing::TestParamInfo<SongCase>& param_info) { return std::string(param_info.param.name); });

// The lookup says where it starts and ends; without an answer it leaves
// early, with no "Exit".
TEST(SongUrlLog, EnterAndExitOrNoAnswer)
{
    struct Case {
        const char* semantics;
        std::vector<std::string> messages;
    };
    // An empty array still counts as an answer and reaches "Exit", whereas null is treated like a
    // missing key.
    const std::vector<std::string> enter_exit = {"parse_kuvnet_song_url Enter", "parse_kuvnet_song_url Exit"};
    const std::vector<std::string> no_answer = {"parse_kuvnet_song_url Enter",
                                                "parse_kuvnet_song_url invalid responces: no answer key"};
    const Case cases[] = {
        {R"({"answer":{"url":"u","text":"T"}})", enter_exit},
        {R"({"answer":[]})", enter_exit},
        {R"({"answer":null})", no_answer},
        {R"({"serviceType":"music"})", no_answer},
    };
    for (const Case& c : cases) {
        std::string song_name;
        const json semantics = json::parse(c.semantics);
        EXPECT_EQ(test::debug_messages_of([&] { parse_kuvnet_song_url(semantics, song_name); }), c.messages)
            << c.semantics;
    }
}

// The exception reaches the caller, which has to catch it. A good address does not help: in the
// second case "u" is a string, yet the object under "text" still throws.
TEST(SongUrlErrors, NonStringUrlOrTitleIsAJsonError)
{
    std::string song_name;
    EXPECT_THROW(parse_kuvnet_song_url(json::parse(R"({"answer":{"url":5}})"), song_name), json::exception);
    EXPECT_THROW(parse_kuvnet_song_url(json::parse(R"({"answer":[{"url":"u","text":{}}]})"), song_name),
                 json::exception);
}

}  // namespace
}  // namespace kuv
