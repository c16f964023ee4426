// The text rules of the stand-ins' journals and the parsing of both records.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "mailbox/records.h"
#include "sim/common/journal_text.h"
#include "sim/services/led_record.h"
#include "sim/services/player_record.h"
#include "tests/support/files.h"

namespace {

using namespace std::string_literals;

// Backslash, tab and line feed get short escapes, the other control bytes tried here become \x and
// two lower-case hex digits, and bytes from 0x80 up pass unchanged even where they are not valid
// UTF-8. With tabs and line feeds escaped, a raw one in a journal line can only be a separator.
TEST(JournalText, EscapesEveryByteClassAsDocumented)
{
    const struct {
        std::string bytes;
        std::string escaped;
    } cases[] = {
        {"plain text 0 9", "plain text 0 9"},
        {"back\\slash", "back\\\\slash"},
        {"tab\there", "tab\\there"},
        {"0 9\n", "0 9\\n"},
        {"\r\x01\x1f", "\\x0d\\x01\\x1f"},
        {"\x7f", "\\x7f"},
        {"\xe5\x9c\xa8\xe5\x91\xa2", "\xe5\x9c\xa8\xe5\x91\xa2"},  // 在呢 stays readable
        {"\xff\x80", "\xff\x80"},
        {"\\n", "\\\\n"},  // a literal backslash-n is told apart from a line feed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::escape_journal_text(c.bytes), c.escaped) << c.escaped;
    }
}

TEST(JournalText, RecordEndsAtFirstZeroOrAtSegmentEnd)
{
    // The s suffix keeps the literal's full length. Built from a plain char pointer, the string
    // would stop at the zero and the stale bytes after it would go untested.
    const std::string terminated = "0 9\n\0stale rest"s;
    EXPECT_EQ(sim::record_in_segment(terminated.data(), terminated.size()), "0 9\n");
    // With no zero among the 16 bytes, the size is the only bound on the search.
    const std::string full(16, 'a');
    EXPECT_EQ(sim::record_in_segment(full.data(), full.size()), full);
    const std::string empty(8, '\0');
    EXPECT_EQ(sim::record_in_segment(empty.data(), empty.size()), "");
}

// The range is that of a 32-bit int: 2147483647 passes and 2147483648 is one too many. Leading
// zeros pass, but a plus sign, a space on either side or a lone minus does not.
TEST(JournalText, DecimalIntIsWhatPercentDPrints)
{
    for (const char* good : {"0", "7", "-45", "2147483647", "-2147483648", "007"}) {
        EXPECT_TRUE(sim::is_decimal_int(good)) << good;
    }
    for (const char* bad : {"", "-", "+5", " 5", "5 ", "5x", "0x10", "2147483648", "9.5"}) {
        EXPECT_FALSE(sim::is_decimal_int(bad)) << bad;
    }
}

// One space follows each of the four fields, the last included. The op ends at the first space,
// the tts at the second, the volume lies between the last two, and whatever remains is content. So
// "7   90 " has two empty fields in the middle, and the three spaces before 90 in the fourth case
// are separator, content " " and separator.
TEST(PlayerRecord, SplitsFieldsWithSpacesInsideTheContent)
{
    const struct {
        std::string record;
        std::string op, tts, content, volume;
    } cases[] = {
        {"7   90 ", "7", "", "", "90"},
        {"0 /res/wakeup_1_ai.mp3  90 ", "0", "/res/wakeup_1_ai.mp3", "", "90"},
        {"1 /tmp/tts_file.mp3 http://m.example/a b c.mp3 206 ", "1", "/tmp/tts_file.mp3", "http://m.example/a b c.mp3",
         "206"},
        {"1 /tmp/tts_file.mp3   90 ", "1", "/tmp/tts_file.mp3", " ", "90"},
        {"-1 x y -3 ", "-1", "x", "y", "-3"},
    };
    for (const auto& c : cases) {
        const auto command = sim::parse_player_command(c.record);
        // An assertion, not an expectation, because the lines below dereference the optional.
        ASSERT_TRUE(command.has_value()) << c.record;
        EXPECT_EQ(command->op, c.op) << c.record;
        EXPECT_EQ(command->tts, c.tts) << c.record;
        EXPECT_EQ(command->content, c.content) << c.record;
        EXPECT_EQ(command->volume, c.volume) << c.record;
    }
}

TEST(PlayerRecord, RefusesRecordsTheDaemonCannotHaveWritten)
{
    // Each record breaks one part of the layout: "7   90" lacks the closing space, "7   90  " has
    // an empty volume between its last two spaces, "x" and "loud" are not numbers, and "1 a b 9\n"
    // ends in a line feed where the space belongs.
    for (const char* bad : {"", " ", "7", "7 ", "7  ", "7   90", "x   90 ", "7   loud ", "7   90  ", "1 a b 9\n"}) {
        EXPECT_FALSE(sim::parse_player_command(bad).has_value()) << '"' << bad << '"';
    }
    // A refused record still gets its full set of fields, with question marks for the values.
    EXPECT_EQ(sim::player_journal_fields("7   90"), "op=?\ttts=?\tcontent=?\tvolume=?\ttts_none");
}

// Exactly one space and one final line feed are accepted, so a doubled space or a second line feed
// turns both fields into question marks.
TEST(LedRecord, ParsesOnlyTwoNumbersAndALineFeed)
{
    const struct {
        std::string record;
        std::string fields;
    } cases[] = {
        {"0 9\n", "type=0\tvalue=9"}, {"2 -45\n", "type=2\tvalue=-45"}, {"2 359\n", "type=2\tvalue=359"},
        {"0 9", "type=?\tvalue=?"},   {"0 9\n\n", "type=?\tvalue=?"},   {"0  9\n", "type=?\tvalue=?"},
        {"0\n", "type=?\tvalue=?"},   {"a b\n", "type=?\tvalue=?"},     {"", "type=?\tvalue=?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::led_journal_fields(c.record), c.fields) << sim::escape_journal_text(c.record);
    }
}

// The stand-ins' journal lines, "<stamp>\t<record>\t<fields>", for the
// records of the golden journals, stamped 1, 2, 3...
template <class Fields>
std::string journal_of(const std::vector<std::string>& records, Fields fields)
{
    std::string journal;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The record is escaped for the journal, but the fields come from the raw bytes, since the
        // parser has to see the real line feed or tab.
        journal +=
            std::to_string(i + 1) + '\t' + sim::escape_journal_text(records[i]) + '\t' + fields(records[i]) + '\n';
    }
    return journal;
}

std::string golden(const std::string& name)
{
    return kuv::test::read_file(std::string(PARLOMAT_SOURCE_DIR) + "/sim/common/golden/" + name);
}

// The writer's side of the one definition of the journals' format: the
// golden journals that the C++ and the Python readers read in their tests
// are what the stand-ins write for these records.
TEST(GoldenJournals, AreWhatTheStandInsWrite)
{
    // The last two records do not parse, so the golden file also covers question-mark fields and
    // an escaped 0x7f. Stamps come from the position, so reordering these records changes the
    // expected file.
    const std::vector<std::string> led_records = {"0 9\n", "2 -45\n", "0 5\n", "junk\x7f", "0  9\n"};
    EXPECT_EQ(journal_of(led_records, sim::led_journal_fields), golden("led.journal"));
    const std::vector<std::string> player_records = {
        "7   90 ",
        "1 /nonexistent/tts_file.mp3 http://m.example/a b.mp3 109 ",
        "0 /res/\xe5\x9c\xa8\xe5\x91\xa2.mp3  90 ",
        "1 /res/back\\slash.mp3 tab\there 76 ",
        "x\x01 y",
    };
    EXPECT_EQ(journal_of(player_records, sim::player_journal_fields), golden("mediaplayer.journal"));
}

// What the daemon writes (mailbox/records.h) is what the stand-ins read.
TEST(Records, WhatTheDaemonWritesTheStandInsRead)
{
    using namespace kuv::KuvPlayerOpration;
    // This walks every integer between the two enumerators, so an operation numbered above
    // Op_unmute would not be covered.
    for (int op = Op_wakeup; op <= Op_unmute; ++op) {
        for (const std::string content : {"", "http://m.example/a%20b.mp3"}) {
            const auto command = sim::parse_player_command(kuv::player_record(op, "/tmp/tts_file.mp3", content, 109));
            ASSERT_TRUE(command.has_value()) << op;
            EXPECT_EQ(command->op, std::to_string(op));
            EXPECT_EQ(command->tts, "/tmp/tts_file.mp3");
            EXPECT_EQ(command->content, content);
            EXPECT_EQ(command->volume, "109");
        }
    }
    using namespace kuv::OperateServiceLED;
    // The int{} conversions give the inner list a single element type, which the loop needs to
    // deduce it.
    for (int type : {Op_LED_Mode, Op_LED_Vol, Op_LED_Listen}) {
        for (const int value : {int{LEDMode::LED_All_blue}, int{LEDMode::LED_Blue_tooth}, -45, 359}) {
            EXPECT_EQ(sim::led_journal_fields(kuv::led_record(type, value)),
                      "type=" + std::to_string(type) + "\tvalue=" + std::to_string(value));
        }
    }
}

}  // namespace
