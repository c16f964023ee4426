// The files the daemon publishes under /tmp, where anyone may have planted a
// symbolic link in their place. Each test runs in a sandbox with a /tmp of
// its own.
#include "private_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_data.h"
#include "cloud_events.h"
#include "test_support.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;

class PrivateFile : public testing::Test {
protected:
    void SetUp() override
    {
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

    std::vector<std::string> names_in_dir() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
};

TEST_F(PrivateFile, ReplacesALinkToAnExistingFileAndLeavesItsTargetAlone)
{
    write(in_dir("victim"), "precious");
    fs::create_symlink(in_dir("victim"), in_dir("published"));

    ASSERT_TRUE(write_file_replacing(in_dir("published"), "fresh"));

    EXPECT_FALSE(fs::is_symlink(in_dir("published")));
    EXPECT_EQ(test::read_file(in_dir("published")), "fresh");
    EXPECT_EQ(test::read_file(in_dir("victim")), "precious");
}

TEST_F(PrivateFile, ReplacesADanglingLinkWithoutCreatingItsTarget)
{
    fs::create_symlink(in_dir("created-by-us"), in_dir("published"));

    ASSERT_TRUE(write_file_replacing(in_dir("published"), "fresh"));

    EXPECT_FALSE(fs::is_symlink(in_dir("published")));
    EXPECT_EQ(test::read_file(in_dir("published")), "fresh");
    EXPECT_FALSE(fs::exists(in_dir("created-by-us")));
}

TEST_F(PrivateFile, ReplacesALongerFileWhollyAndLeavesNoTemporaryFileBehind)
{
    write(in_dir("published"), "a much longer earlier content");

    ASSERT_TRUE(write_file_replacing(in_dir("published"), "short"));

    EXPECT_EQ(test::read_file(in_dir("published")), "short");
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"published"});
    struct stat info {};
    ASSERT_EQ(::stat(in_dir("published").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "the services that read it may run as another user";
}

TEST_F(PrivateFile, ReportsADirectoryItCannotWriteIn)
{
    EXPECT_FALSE(write_file_replacing(in_dir("missing/published"), "fresh"));
    EXPECT_FALSE(fs::exists(in_dir("missing")));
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

// The file is only a copy for other programs: when it cannot be replaced
// (here a directory stands in its place), the daemon still takes the new id.
TEST_F(PrivateFile, ConnectedTakesTheIdEvenWhenTheFileCannotBeWritten)
{
    test::make_app_data();
    global_data->client_Id_ = "stale";
    fs::create_directory(k_client_id_file);

    net_status_cb(CONNECTED, "online");

    EXPECT_NE(global_data->client_Id_, "stale");
    EXPECT_FALSE(global_data->client_Id_.empty());
    EXPECT_TRUE(fs::is_directory(k_client_id_file));
    fs::remove(k_client_id_file);
}

}  // namespace
}  // namespace kuv
