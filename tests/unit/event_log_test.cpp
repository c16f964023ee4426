#include "parlomat/base/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parlomat/base/log_text.h"
#include "parlomat/state/app_data.h"
#include "posix/unique_fd.h"
#include "tests/unit/channel_support.h"
#include "tests/unit/message_hook.h"
#include "tests/unit/test_support.h"

namespace kuv {
namespace {

using testing::Contains;
using testing::EndsWith;

std::uint64_t now_ms()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// A separator at the end yields no empty last part: "a\tb\t" gives two parts. So a file ending in
// a newline gives no extra line, but a log line with empty text would give three fields, not four.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

std::vector<std::string> log_lines(const char* path = k_log_file)
{
    return split(test::read_file(path), '\n');
}

// Follows links, so a dangling link counts as absent.
bool exists(const char* path)
{
    struct stat info {};
    return ::stat(path, &info) == 0;
}

class EventLog : public testing::Test {
protected:
    void SetUp() override { std::remove(k_log_file); }
    void TearDown() override
    {
        // One test removes the directory itself, so it is made again here for the tests after it;
        // when it is still there, mkdir just fails and changes nothing.
        std::remove(k_log_file);
        ::mkdir("/data", 0755);
    }
};

TEST_F(EventLog, LineIsTimeTypeDialogAndTextSeparatedByTabs)
{
    // The members follow the argument order of log_info, with the dialog before the type; in the
    // written line the type comes first.
    struct Case {
        std::string dialog_id;
        std::string type;
        std::string append;
        std::string after_time;
    };
    // Each control byte becomes one question mark, so "x\ny" turns into "x?y" and the escape
    // before "[31m" into "?". A backslash followed by t is two ordinary characters and stays. The
    // last dialog id is given its length of 6 because it holds a zero byte, which would otherwise
    // end the string early.
    const Case cases[] = {
        {"", "", "", "\t\t\t\n"},
        {"42", "wakeup", "Enter wakup_cb", "\twakeup\t42\tEnter wakup_cb\n"},
        {"7", "get EVENT_VAD_END", "", "\tget EVENT_VAD_END\t7\t\n"},
        // The bytes are not decoded: a UTF-8 character whose second byte is
        // a C1 control code in Latin-1 stays whole.
        {"\xC2\x85", "好的,", "\\t", "\t好的,\t\xC2\x85\t\\t\n"},
        // A control character could start a field or a line of its own.
        {"a\tb", "x\ny", "好的,\r", "\tx?y\ta?b\t好的,?\n"},
        {"1\t0\tforged\n2", "wakeup", "", "\twakeup\t1?0?forged?2\t\n"},
        {std::string("\x01\x1F\x7F\x00 ~", 6), "", "\x1B[31m", "\t\t???? ~\t?[31m\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after_time);
        std::remove(k_log_file);
        // The clock is read on both sides of the call, so the stamp must lie between the two
        // values, ends included.
        const std::uint64_t before = now_ms();
        log_info(c.dialog_id, c.type, c.append);
        const std::uint64_t after = now_ms();

        const std::string contents = test::read_file(k_log_file);
        std::smatch match;
        // The digits all fall into the first group because a tab follows them. The second group
        // uses [\s\S] since a dot would not match the newline, and it takes everything else, so a
        // second line would fail the comparison.
        ASSERT_TRUE(std::regex_match(contents, match, std::regex(R"(([1-9][0-9]*)([\s\S]*))"))) << "line: " << contents;
        EXPECT_EQ(match[2].str(), c.after_time);
        const std::uint64_t stamp = std::stoull(match[1].str());
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

TEST_F(EventLog, CallsAppendInOrder)
{
    log_info("1", "wakeup", "before notify led");
    log_info("1", "wakeup", "afer notify player");
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_THAT(lines[0], EndsWith("\twakeup\t1\tbefore notify led"));
    EXPECT_THAT(lines[1], EndsWith("\twakeup\t1\tafer notify player"));
}

TEST_F(EventLog, LinesFromConcurrentWritersStayWhole)
{
    constexpr int k_lines_per_writer = 1000;
    // Longer than a stdio buffer, so a line that reaches the file in more
    // than one write would show.
    const std::string padding(5000, 'p');
    // Both threads wait on this one signal, so neither gets far ahead while the other is still
    // being started.
    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    auto writer = [&](const std::string& name) {
        start.wait();
        for (int i = 0; i < k_lines_per_writer; ++i) {
            // The writer's name goes into the dialog field and the running number into the type
            // field, which is why they are read back as fields 2 and 1.
            log_info(name, std::to_string(i), padding);
        }
    };
    std::thread first(writer, "first");
    std::thread second(writer, "second");
    go.set_value();
    first.join();
    second.join();

    std::map<std::string, int> next_index{{"first", 0}, {"second", 0}};
    for (const std::string& line : log_lines()) {
        const std::vector<std::string> fields = split(line, '\t');
        ASSERT_EQ(fields.size(), 4U) << line.substr(0, 80);
        EXPECT_EQ(fields[0].find_first_not_of("0123456789"), std::string::npos) << line.substr(0, 80);
        // Stops here on an unknown name, since the map's index operator below would quietly add
        // it.
        ASSERT_EQ(next_index.count(fields[2]), 1U) << line.substr(0, 80);
        EXPECT_EQ(fields[3], padding) << line.substr(0, 80);
        int& expected = next_index[fields[2]];
        EXPECT_EQ(fields[1], std::to_string(expected)) << fields[2];
        // Continues from the number actually read, so one lost line gives one failure: if 5 is
        // expected and 6 arrives, the next expected number is 7.
        expected = std::stoi(fields[1]) + 1;
    }
    // Catches lines missing at the end, which the loop cannot notice.
    EXPECT_EQ(next_index["first"], k_lines_per_writer);
    EXPECT_EQ(next_index["second"], k_lines_per_writer);
}

TEST_F(EventLog, MissingDataDirectoryDropsTheEvent)
{
    // rmdir works only on an empty directory, so /data must hold nothing besides the log that
    // SetUp removed.
    ASSERT_EQ(::rmdir("/data"), 0);
    log_info("42", "wakeup", "Enter wakup_cb");
    EXPECT_FALSE(exists("/data"));
}

// An event that cannot be written is lost, not held back for a later call
// nor written anywhere else; the next one is logged as usual.
TEST_F(EventLog, UnopenableFileDropsTheEvent)
{
    log_info("41", "wakeup", "before");
    ASSERT_EQ(::rename(k_log_file, "/data/log_app.txt.1"), 0);
    // A directory at the log's path makes opening it for writing fail, whatever rights the test
    // runs with.
    ASSERT_EQ(::mkdir(k_log_file, 0755), 0);
    log_info("42", "wakeup", "dropped");
    ASSERT_EQ(::rmdir(k_log_file), 0);
    log_info("43", "wakeup", "after");

    // Still one line: the dropped event did not follow the old file to its new name.
    EXPECT_EQ(log_lines("/data/log_app.txt.1").size(), 1U);
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], EndsWith("\twakeup\t43\tafter"));
    std::remove("/data/log_app.txt.1");
}

// A write the file system refuses (here beyond the file size limit, as on a
// full disk) drops the event, and the debug log says so.
TEST_F(EventLog, AWriteThatFailsDropsTheEventWithOneDebugLine)
{
    log_info("41", "wakeup", "before");
    const std::size_t size = test::read_file(k_log_file).size();
    // By default this signal ends the process; when it is ignored, the write fails with "File too
    // large" instead.
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit full = saved;
    // The log already has this size, so not even one more byte fits. Only the soft limit is
    // lowered, which lets the process raise it again without privileges.
    full.rlim_cur = size;
    std::vector<std::string> messages;
    {
        // Kept in memory: the limit holds for every file the process writes.
        const test::HookedDaemonMessages hook([&messages](const std::string& message) { messages.push_back(message); });
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
        log_info("42", "wakeup", "dropped");
        ::setrlimit(RLIMIT_FSIZE, &saved);
    }
    std::signal(SIGXFSZ, saved_handler);

    EXPECT_THAT(messages, testing::ElementsAre("log_info event wakeup not written to /data/log_app.txt: write "
                                               "failed: File too large"));
    EXPECT_EQ(log_lines().size(), 1U);
}

// What may stand at the event log's path instead of the file: the event goes
// nowhere else, the call never waits on it, and the debug log says why it
// was dropped.
TEST_F(EventLog, EventsGoOnlyToARegularFileAtThePath)
{
    const std::string target = "/data/elsewhere.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    };
    // The link text is what open reports when it is told not to follow a link, so it shows that
    // the target was never opened, even where the link leads nowhere.
    const std::vector<Case> cases = {
        {"link to a file",
         [&] {
             test::write_file(target, "precious\n");
             ASSERT_EQ(::symlink(target.c_str(), k_log_file), 0);
         },
         "open failed: Too many levels of symbolic links"},
        {"dangling link", [&] { ASSERT_EQ(::symlink(target.c_str(), k_log_file), 0); },
         "open failed: Too many levels of symbolic links"},
        {"FIFO with a reader", [] { ASSERT_EQ(::mkfifo(k_log_file, 0644), 0); }, "not a regular file"},
        {"directory", [] { ASSERT_EQ(::mkdir(k_log_file, 0755), 0); }, "open failed: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(target.c_str());
        c.plant();
        // A FIFO held open for reading, so that opening it for writing would
        // succeed and a write would land in it.
        struct stat planted {};
        // Looks at the planted entry itself; stat would follow the dangling link and fail.
        ASSERT_EQ(::lstat(k_log_file, &planted), 0);
        // Without O_NONBLOCK this open would wait for a writer. In the other cases the descriptor
        // is invalid and the read below is skipped.
        const UniqueFd fifo_reader(S_ISFIFO(planted.st_mode) ? ::open(k_log_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                                             : -1);

        const std::vector<std::string> messages = test::debug_messages_of([] { log_info("42", "wakeup", "dropped"); });

        EXPECT_THAT(messages, Contains("log_info event wakeup not written to /data/log_app.txt: " + c.reason));
        // Only the first case creates the target, so there it must be unchanged; in the others it
        // must not have come into being through the link.
        EXPECT_EQ(test::read_file_if_present(target),
                  c.name == std::string("link to a file") ? std::optional<std::string>("precious\n") : std::nullopt);
        char byte = 0;
        if (fifo_reader.valid()) {
            // Zero means that no writer is left and -1 that nothing is waiting; a result of 1
            // would be a byte of the event.
            EXPECT_LE(::read(fifo_reader.get(), &byte, 1), 0) << "the event went into a FIFO";
        }
        // Removes files, links and empty directories alike, which frees the path for the next
        // case.
        ASSERT_EQ(::remove(k_log_file), 0);
    }
    std::remove(target.c_str());
}

// The cut id keeps its first k_max_logged_text bytes and then states the full length, here 1024 *
// 1024 = 1048576. The fields after it are still written.
TEST_F(EventLog, ALongDialogIdIsCutShort)
{
    const std::string dialog_id(1024 * 1024, 'd');
    log_info(dialog_id, "wakeup", "Enter wakup_cb");

    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1U);
    const std::vector<std::string> fields = split(lines[0], '\t');
    ASSERT_EQ(fields.size(), 4U);
    EXPECT_EQ(fields[2], std::string(k_max_logged_text, 'd') + "... (1048576 bytes)");
    EXPECT_EQ(fields[3], "Enter wakup_cb");
}

// A new file after both the rename and the deletion shows that the path is opened afresh for the
// later calls; a descriptor kept from the first call would go on filling the moved file.
TEST_F(EventLog, FileMovedAwayBetweenCallsIsCreatedAgain)
{
    log_info("1", "get EVENT_VAD_END", "");

    ASSERT_EQ(::rename(k_log_file, "/data/log_app.txt.1"), 0);
    log_info("1", "get MERVANI_SEMANTICS", "");
    EXPECT_EQ(log_lines("/data/log_app.txt.1").size(), 1U);
    const std::vector<std::string> after_rename = log_lines();
    ASSERT_EQ(after_rename.size(), 1U);
    EXPECT_THAT(after_rename[0], EndsWith("\tget MERVANI_SEMANTICS\t1\t"));

    ASSERT_EQ(::unlink(k_log_file), 0);
    log_info("1", "before parsing", "");
    const std::vector<std::string> after_delete = log_lines();
    ASSERT_EQ(after_delete.size(), 1U);
    EXPECT_THAT(after_delete[0], EndsWith("\tbefore parsing\t1\t"));
}

}  // namespace
}  // namespace kuv
