// The readers of the speaker's journals and event log, on lines as the
// stand-ins and the daemon write them, and on the golden journals
// (sim/common/golden) that the writer's test reproduces.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/sim_speaker/journals.h"

namespace kuv::e2e {
namespace {

// A text and what it must decode to; nullopt in `bytes` means the whole text is refused, not
// decoded up to the fault.
struct UnescapeCase {
    std::string escaped;
    std::optional<std::string> bytes;
};

TEST(JournalText, UnescapesWhatTheStandInsEscape)
{
    // The raw literals hold the backslashes as a journal line does. The control bytes need the
    // explicit length 3, since a string built from the bare literal would end at its leading NUL.
    // The refused texts are a backslash with nothing after it, one hex digit instead of two, a
    // digit that is not hex, and an unknown letter.
    const std::vector<UnescapeCase> cases = {
        {"plain 小酷", "plain 小酷"}, {R"(a\\b)", "a\\b"},
        {R"(a\tb\nc)", "a\tb\nc"},    {R"(\x00\x1f\x7F)", std::string("\x00\x1f\x7f", 3)},
        {R"(0 9\n)", "0 9\n"},        {R"(dangling\)", std::nullopt},
        {R"(\x4)", std::nullopt},     {R"(\xg0)", std::nullopt},
        {R"(\q)", std::nullopt},
    };
    for (const auto& [escaped, bytes] : cases) {
        EXPECT_EQ(unescape_journal_text(escaped), bytes) << escaped;
    }
}

TEST(JournalLines, EngineLineGivesKindNameAndUnescapedFields)
{
    // Here \t is a real tab between columns and \\t is a backslash and a t inside `msg`. The line
    // must be split before it is unescaped, or `msg` would end at "a".
    const auto entry = parse_engine_journal_line("123\tcallback\tnet_event\tdialog_id=42\tmsg=a\\tb\tempty=");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->mono_ns, 123U);
    EXPECT_EQ(entry->kind, "callback");
    EXPECT_EQ(entry->name, "net_event");
    EXPECT_EQ(entry->field("msg"), "a\tb");
    EXPECT_EQ(entry->field("empty"), "");
    // `dialog` is only the start of the key `dialog_id`, so a lookup must match the whole key. An
    // absent key gives nullopt, unlike `empty`, which is there with no text.
    EXPECT_EQ(entry->field("dialog"), std::nullopt);

    // In turn: an unknown kind that merely begins like "call", a time that is no number, no name
    // column, and an empty name.
    for (const char* bad : {"123\tcalled\tx", "x\tcall\tstart_service", "123\tcall", "123\tcall\t"}) {
        EXPECT_FALSE(parse_engine_journal_line(bad)) << bad;
    }
}

TEST(JournalLines, LedLineKeepsTheRawRecordAndItsNumbers)
{
    const auto entry = parse_led_journal_line("77\t0 9\\n\ttype=0\tvalue=9");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->raw, "0 9\n");
    EXPECT_EQ(entry->type, 0);
    EXPECT_EQ(entry->value, 9);

    // A question mark stands for a number that could not be read from the record: the line is
    // still valid and the field is nullopt.
    const auto unreadable = parse_led_journal_line("78\tjunk\ttype=?\tvalue=?");
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(unreadable->type);
    EXPECT_FALSE(unreadable->value);

    // A missing column, columns in the wrong order, and a value that is neither a number nor a
    // question mark each refuse the whole line.
    for (const char* bad : {"79\t0 9\\n\ttype=0", "79\t0 9\\n\tvalue=0\ttype=9", "79\t0 9\\n\ttype=x\tvalue=9"}) {
        EXPECT_FALSE(parse_led_journal_line(bad)) << bad;
    }
}

TEST(JournalLines, MediaLineGivesTheCommandFields)
{
    const auto entry = parse_media_journal_line(
        "5\t1 /tmp/tts_file.mp3 http://a/b c 109 \top=1\ttts=/tmp/tts_file.mp3\t"
        "content=http://a/b c\tvolume=109\ttts_mp3_ms=1200");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->op, 1);
    EXPECT_EQ(entry->tts, "/tmp/tts_file.mp3");
    EXPECT_EQ(entry->content, "http://a/b c");
    EXPECT_EQ(entry->volume, 109);
    EXPECT_EQ(entry->speech, "tts_mp3_ms=1200");

    const auto unreadable = parse_media_journal_line("6\tx\\x01\top=?\ttts=?\tcontent=?\tvolume=?\ttts_none");
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->raw, "x\x01");
    EXPECT_FALSE(unreadable->op);
    EXPECT_FALSE(unreadable->volume);

    // Empty `tts` and `content` are allowed; the line is refused because its last column, the
    // speech, is missing.
    EXPECT_FALSE(parse_media_journal_line("7\tr\top=1\ttts=\tcontent=\tvolume=90"));
}

std::string golden(const std::string& name)
{
    return std::string(PARLOMAT_SOURCE_DIR) + "/sim/common/golden/" + name;
}

// The golden journals, which the stand-ins' writer reproduces in its test
// and the Python reader reads in its own.
TEST(GoldenJournals, ReadAsTheStandInsWroteThem)
{
    const auto led = read_led_journal(golden("led.journal"));
    // Fatal on purpose: the loop indexes the five-element tables below by the journal's size.
    ASSERT_EQ(led.size(), 5U);
    const std::vector<std::string> led_raw = {"0 9\n", "2 -45\n", "0 5\n", "junk\x7f", "0  9\n"};
    // The last record differs from the first only by a second space, and that alone leaves both
    // its numbers unread.
    const std::vector<std::optional<int>> types = {0, 2, 0, std::nullopt, std::nullopt};
    const std::vector<std::optional<int>> values = {9, -45, 5, std::nullopt, std::nullopt};
    for (std::size_t i = 0; i < led.size(); ++i) {
        EXPECT_EQ(led[i].mono_ns, i + 1);
        EXPECT_EQ(led[i].raw, led_raw[i]);
        EXPECT_EQ(led[i].type, types[i]);
        EXPECT_EQ(led[i].value, values[i]);
    }

    const auto media = read_media_journal(golden("mediaplayer.journal"));
    ASSERT_EQ(media.size(), 5U);
    EXPECT_EQ(media[0].op, 7);
    EXPECT_EQ(media[0].tts, "");
    EXPECT_EQ(media[0].volume, 90);
    EXPECT_EQ(media[0].speech, "tts_none");
    EXPECT_EQ(media[1].content, "http://m.example/a b.mp3");
    EXPECT_EQ(media[1].volume, 109);
    EXPECT_EQ(media[1].speech, "tts_missing");
    EXPECT_EQ(media[2].tts, "/res/\xe5\x9c\xa8\xe5\x91\xa2.mp3");
    // `raw`, `tts` and `content` are unescaped separately, and the record's trailing space is
    // kept.
    EXPECT_EQ(media[3].raw, "1 /res/back\\slash.mp3 tab\there 76 ");
    EXPECT_EQ(media[3].tts, "/res/back\\slash.mp3");
    EXPECT_EQ(media[3].content, "tab\there");
    EXPECT_EQ(media[4].raw, "x\x01 y");
    EXPECT_FALSE(media[4].op);
    EXPECT_FALSE(media[4].volume);
}

class JournalFile : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(std::filesystem::path(path_).parent_path()); }

    const std::string& write(const std::string& content)
    {
        // The temporary stream closes at the end of this statement, so the content is on file
        // before a reader opens the returned path.
        std::ofstream(path_, std::ios::binary) << content;
        return path_;
    }

    // A directory of its own: the same test of another tree may run at the
    // same time.
    std::string path_ = test::make_temp_dir(::testing::TempDir() + "journal_readers_test-") + "/" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(JournalFile, LineStillBeingWrittenIsLeftOut)
{
    // The second line has no line feed yet and stops inside a key. It is dropped without an error,
    // as a journal may be read while it is still being appended to.
    const auto entries = read_led_journal(write("1\t0 9\\n\ttype=0\tvalue=9\n2\t0 1\\n\ttype=0\tva"));
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].value, 9);
}

TEST_F(JournalFile, UnreadableLineIsAnError)
{
    // This bad line is complete, so it throws, and the good line before it is not returned either.
    EXPECT_THROW(read_engine_journal(write("1\tcall\tinit_system\nnot a journal line\n")), std::runtime_error);
}

TEST_F(JournalFile, MissingFileHasNoEntries)
{
    EXPECT_TRUE(read_media_journal(path_ + ".missing").empty());
}

TEST_F(JournalFile, EventLogKeepsTabsAndLineFeedsOfTheAppendText)
{
    // This log is not escaped: the text after the third tab may hold tabs, and a line that starts
    // no new record continues the one before it. The line feed that ends a record is not part of
    // its text.
    const auto entries =
        read_app_log(write("1700000000000\twakeup\t42\tEnter wakup_cb\n"
                           "1700000000100\tsemantics\t42\ta\tb\nsecond line\n"
                           "1700000000200\t\t\t\n"));
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].epoch_ms, 1700000000000);
    EXPECT_EQ(entries[0].type, "wakeup");
    EXPECT_EQ(entries[0].dialog_id, "42");
    EXPECT_EQ(entries[0].append, "Enter wakup_cb");
    EXPECT_EQ(entries[1].append, "a\tb\nsecond line");
    EXPECT_EQ(entries[2].type, "");
    EXPECT_EQ(entries[2].append, "");
}

}  // namespace
}  // namespace kuv::e2e
