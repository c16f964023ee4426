// The numbers kept in the state directory: what reads as one, what is
// named and ignored, and a write that leaves nothing half-done behind.
#include "parlomat/files/state_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/in_process/daemon_log.h"
#include "tests/support/in_process/daemon_record.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

// Exercises the keeping and reading back of one number against real files, in a temporary
// directory that TearDown removes after each test. A test puts something at path_, calls the code
// and checks both the result and the exact log lines. Taking the messages also empties the log, so
// each check sees only the lines since the one before. The directory's listing then shows whether
// a write left anything else behind.
class StateFiles : public testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> taken_messages() { return log_.take(); }

    std::vector<std::string> names() const { return test::names_in(dir_); }

    std::string dir_ = test::make_temp_dir("/tmp/state-");
    // Must stay declared after dir_: members are initialised in the order of their declaration,
    // and this one is built from dir_.
    std::string path_ = dir_ + "/volume";
    test::DaemonLog log_;
};

TEST_F(StateFiles, ANumberWithinItsBoundsReadsAnythingElseIsNamedAndIgnored)
{
    struct Case {
        std::string content;
        std::optional<int> value;
        std::string shown;  // as the ignoring line names it
    };
    // Both bounds belong to the range: 11 and 206 read, 10 and 207 do not. One line feed at the
    // end is allowed, a second makes the content no number, though the log line shows neither.
    // Digits are quoted up to 16 characters, so 40 nines appear as 16; the byte count for other
    // content includes the line feed, which makes "abc\n" 4 bytes.
    const std::vector<Case> cases = {
        {"90\n", 90, ""},
        {"11", 11, ""},
        {"206\n", 206, ""},
        {"10\n", std::nullopt, "\"10\""},
        {"207\n", std::nullopt, "\"207\""},
        {"", std::nullopt, "\"\""},
        {"\n", std::nullopt, "\"\""},
        {" 90\n", std::nullopt, "\" 90\""},
        {"90\n\n", std::nullopt, "\"90\""},
        {"-90\n", std::nullopt, "\"-90\""},
        {std::string(40, '9'), std::nullopt, "\"" + std::string(16, '9') + "\""},
        // What is no number is never quoted: the file may be someone's secret.
        {"9\x01", std::nullopt, "2 bytes that are no number"},
        {"abc\n", std::nullopt, "4 bytes that are no number"},
        {"root:*:20228:0:99999:7:::\n", std::nullopt, "more than 16 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        test::write_file(path_, c.content);
        EXPECT_EQ(read_kept_number("reader", path_, 11, 206), c.value);
        if (c.value) {
            EXPECT_THAT(taken_messages(), IsEmpty());
        } else {
            EXPECT_THAT(taken_messages(), ElementsAre("reader " + path_ + " holds " + c.shown +
                                                      ", not a number from 11 to 206, ignored"));
        }
    }
}

// Whoever can plant a link or a FIFO in the folder decides nothing through it.
TEST_F(StateFiles, ALinkOrWhatIsNoRegularFileIsNotRead)
{
    const std::string elsewhere = dir_ + "/elsewhere";
    test::write_file(elsewhere, "90\n");
    // The target holds 90, which would read as a number, so an empty result can only come from
    // refusing the link itself.
    fs::create_symlink(elsewhere, path_);
    EXPECT_EQ(read_kept_number("reader", path_, 11, 206), std::nullopt);
    EXPECT_THAT(taken_messages(), ElementsAre("reader " + path_ + " is not a regular file, ignored"));

    // Removes the link and not its target; mkfifo fails on a name that still exists.
    fs::remove(path_);
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang here: that the
    // call returns at all is part of the check.
    EXPECT_EQ(read_kept_number("reader", path_, 11, 206), std::nullopt);
    EXPECT_THAT(taken_messages(), ElementsAre("reader " + path_ + " is not a regular file, ignored"));
}

TEST_F(StateFiles, OnlyAFolderOfTheDaemonsOwnHoldsTheState)
{
    EXPECT_FALSE(vet_state_dir(dir_).failed());
    const std::string made = dir_ + "/made";
    // The directory does not exist yet; vetting creates it.
    EXPECT_FALSE(vet_state_dir(made).failed());
    EXPECT_TRUE(fs::is_directory(made));

    const std::string link = dir_ + "/link";
    // The link leads to the directory accepted just above, so its refusal is about the link and
    // not about where it leads.
    fs::create_directory_symlink(made, link);
    const std::string open_to_all = dir_ + "/sticky";
    fs::create_directory(open_to_all);
    // Mode 1777, as /tmp has. The test made this directory itself, so what gets it refused is the
    // mode and not a foreign owner.
    fs::permissions(open_to_all, fs::perms::all | fs::perms::sticky_bit);
    for (const std::string& refused : {link, open_to_all}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(vet_state_dir(refused).why(), refused + " is not a directory of the daemon's own");
    }
}

TEST_F(StateFiles, WithoutAFileNothingIsReadAndNothingSaid)
{
    // A missing file is the normal case of nothing kept yet and stays silent, unlike the empty
    // file above, which is named in the log.
    EXPECT_EQ(read_kept_number("reader", path_, 11, 206), std::nullopt);
    EXPECT_THAT(taken_messages(), IsEmpty());
}

// A daemon killed while writing leaves its temporary file; the next start
// clears it, and never takes it for the number.
TEST_F(StateFiles, AKeptNumberIsWholeAndWhatAKilledWriteLeftIsCleared)
{
    test::write_file(path_ + ".a1B2c3", "12");
    // A leftover of the same form but of another number, which a write of the volume must not
    // touch.
    test::write_file(dir_ + "/mute.Zz9Yy8", "1");
    ASSERT_TRUE(keep_number("writer", path_, 76));

    EXPECT_EQ(test::read_file(path_), "76\n");
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_THAT(taken_messages(), ElementsAre("writer kept 76 in " + path_));

    EXPECT_EQ(read_kept_number("reader", path_, 11, 206), 76);
    EXPECT_EQ(names(), (std::vector<std::string>{"mute.Zz9Yy8", "volume"})) << "only the volume's leftovers go";
}

TEST_F(StateFiles, AWriteThatFailsSaysWhyAndLeavesNothing)
{
    // A file cannot be renamed over a directory, so the write fails only at its last step, when
    // the temporary file already exists.
    fs::create_directory(path_);
    EXPECT_FALSE(keep_number("writer", path_, 76));
    EXPECT_THAT(taken_messages(), ElementsAre("writer rename to " + path_ + " failed: Is a directory; 76 not kept"));
    // Only the directory is left: the failed write has removed its own temporary file.
    EXPECT_EQ(names(), std::vector<std::string>{"volume"});
}

}  // namespace
}  // namespace kuv
