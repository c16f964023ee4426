// The files the daemon publishes under /tmp, where anyone may have planted a
// symbolic link in their place. The tests run in a sandbox with a /tmp of
// its own.
#include "parlomat/files/private_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "parlomat/engine/cloud_events.h"
#include "parlomat/state/app_data.h"
#include "tests/unit/channel_support.h"
#include "tests/unit/test_support.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

class PrivateFile : public testing::Test {
protected:
    void SetUp() override
    {
        // The device's paths these tests plant things at start empty, as in
        // a sandbox of their own: another test of the process may have
        // published there.
        fs::remove_all(k_client_id_file);
        fs::remove_all(k_runtime_dir);
        std::string pattern = "/tmp/private-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string in_dir(const std::string& name) const { return dir_ + "/" + name; }

    void write(const std::string& path, const std::string& content) const
    {
        std::ofstream(path, std::ios::binary) << content;
    }

    std::vector<std::string> names_in_dir() const { return test::names_in(dir_); }

    std::string dir_;
};

TEST_F(PrivateFile, ReplacesALinkToAnExistingFileAndLeavesItsTargetAlone)
{
    write(in_dir("victim"), "precious");
    fs::create_symlink(in_dir("victim"), in_dir("published"));

    ASSERT_FALSE(write_file_replacing(in_dir("published"), "fresh").failed());

    EXPECT_FALSE(fs::is_symlink(in_dir("published")));
    EXPECT_EQ(test::read_file(in_dir("published")), "fresh");
    EXPECT_EQ(test::read_file(in_dir("victim")), "precious");
}

TEST_F(PrivateFile, ReplacesADanglingLinkWithoutCreatingItsTarget)
{
    fs::create_symlink(in_dir("created-by-us"), in_dir("published"));

    ASSERT_FALSE(write_file_replacing(in_dir("published"), "fresh").failed());

    EXPECT_FALSE(fs::is_symlink(in_dir("published")));
    EXPECT_EQ(test::read_file(in_dir("published")), "fresh");
    EXPECT_FALSE(fs::exists(in_dir("created-by-us")));
}

TEST_F(PrivateFile, ReplacesALongerFileWhollyAndLeavesNoTemporaryFileBehind)
{
    write(in_dir("published"), "a much longer earlier content");

    ASSERT_FALSE(write_file_replacing(in_dir("published"), "short").failed());

    EXPECT_EQ(test::read_file(in_dir("published")), "short");
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"published"});
    struct stat info {};
    ASSERT_EQ(::stat(in_dir("published").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "the services that read it may run as another user";
}

TEST_F(PrivateFile, SaysWhichCallFailedAndWhy)
{
    struct Case {
        std::string path;
        std::string failure;
    };
    fs::create_directory(in_dir("taken"));
    const std::vector<Case> cases = {
        {in_dir("missing/published"),
         "mkostemp " + in_dir("missing/published") + ".XXXXXX failed: No such file or directory"},
        {in_dir("taken"), "rename to " + in_dir("taken") + " failed: Is a directory"},
    };
    for (const Case& c : cases) {
        const Failure failure = write_file_replacing(c.path, "fresh");
        EXPECT_TRUE(failure.failed()) << c.path;
        EXPECT_EQ(failure.why(), c.failure);
    }
    EXPECT_FALSE(fs::exists(in_dir("missing")));
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"taken"}) << "a temporary file was left behind";
}

// The client identifier file at its real path, through the status callback.
TEST_F(PrivateFile, ConnectedReplacesALinkPlantedAtTheClientIdFile)
{
    test::make_app_data();
    write(in_dir("victim"), "precious");
    fs::create_symlink(in_dir("victim"), k_client_id_file);

    net_status_cb(CONNECTED, "online");

    EXPECT_FALSE(fs::is_symlink(k_client_id_file));
    EXPECT_EQ(test::read_file(k_client_id_file), global_data->client_Id_);
    EXPECT_FALSE(global_data->client_Id_.empty());
    EXPECT_EQ(test::read_file(in_dir("victim")), "precious");
}

// When something there cannot be replaced (here a directory stands in its
// place), the id goes to the daemon's own directory, made if need be; the
// first time says so in the debug log, later times are silent.
TEST_F(PrivateFile, ConnectedPublishesTheIdInTheRuntimeDirectoryWhenItsPathIsTaken)
{
    test::make_app_data();
    fs::create_directory(k_client_id_file);
    fs::create_directories(fs::path(k_runtime_dir).parent_path());
    fs::remove_all(k_runtime_dir);

    const auto first = test::debug_messages_of([] { net_status_cb(CONNECTED, "online"); });
    EXPECT_THAT(first, Contains("publish_file rename to /tmp/client_id failed: Is a directory; written to "
                                "/run/parlomat/client_id instead"));
    EXPECT_FALSE(global_data->client_Id_.empty());
    EXPECT_EQ(test::read_file("/run/parlomat/client_id"), global_data->client_Id_);
    struct stat info {};
    ASSERT_EQ(::stat(k_runtime_dir, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u) << "the services that read it may run as another user";

    const auto second = test::debug_messages_of([] { net_status_cb(CONNECTED, "online again"); });
    EXPECT_THAT(second, Not(Contains(HasSubstr("publish_file"))));
    EXPECT_EQ(test::read_file("/run/parlomat/client_id"), global_data->client_Id_);
    EXPECT_TRUE(fs::is_directory(k_client_id_file));
    fs::remove(k_client_id_file);
}

// The file is only a copy for other programs: when neither path can take it,
// the daemon still takes the new id, and says once that it wrote nothing.
TEST_F(PrivateFile, ConnectedTakesTheIdEvenWhenNoFileCanBeWritten)
{
    struct Case {
        const char* name;
        std::function<void()> take_runtime_dir;
    };
    const std::vector<Case> cases = {
        {"a file in its place", [] { test::write_file(k_runtime_dir, "planted"); }},
        {"writable by anyone",
         [] {
             fs::create_directory(k_runtime_dir);
             fs::permissions(k_runtime_dir, fs::perms::all);
         }},
    };
    test::make_app_data();
    fs::create_directory(k_client_id_file);
    fs::create_directories(fs::path(k_runtime_dir).parent_path());
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(k_runtime_dir);
        c.take_runtime_dir();
        global_data->client_Id_ = "stale";

        const auto messages = test::debug_messages_of([] { net_status_cb(CONNECTED, "online"); });

        EXPECT_NE(global_data->client_Id_, "stale");
        EXPECT_FALSE(global_data->client_Id_.empty());
        EXPECT_FALSE(fs::exists("/run/parlomat/client_id"));
        if (first) {
            EXPECT_THAT(messages,
                        Contains("publish_file rename to /tmp/client_id failed: Is a directory; /run/parlomat is "
                                 "not a directory of the daemon's own; not written"));
        }
        first = false;
    }
    fs::remove_all(k_runtime_dir);
    fs::remove(k_client_id_file);
}

// What a publisher has logged is its own: one made afresh, as a record made
// afresh makes one, says again that a path fails.
TEST_F(PrivateFile, EachPublisherLogsTheFirstFailureOfAPathOnce)
{
    const std::string taken = in_dir("taken");
    fs::create_directory(taken);
    fs::create_directories(fs::path(k_runtime_dir).parent_path());
    for (const char* publisher_name : {"first", "second"}) {
        SCOPED_TRACE(publisher_name);
        FilePublisher publisher;
        const auto messages = test::debug_messages_of([&] {
            EXPECT_EQ(publisher.publish_file(taken, "one"), "/run/parlomat/taken");
            EXPECT_EQ(publisher.publish_file(taken, "two"), "/run/parlomat/taken");
        });
        EXPECT_THAT(messages, testing::ElementsAre("publish_file rename to " + taken +
                                                   " failed: Is a directory; written to /run/parlomat/taken instead"));
    }
}

}  // namespace
}  // namespace kuv
