// remember_volume's writer against a storage that fails for a moment: a
// volume is written only once it is on the storage, and until then it is
// tried again, while running and at the stop.
#include "parlomat/files/volume_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/in_process/daemon_log.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;

class VolumeMemoryTest : public testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir_); }

    // A directory in the file's place: every write fails until it goes.
    void fail_writes() { fs::create_directory(path_); }
    bool write_failed() { return log_.comes_to_hold("remember_volume rename to " + path_ + " failed"); }

    std::string dir_ = test::make_temp_dir("/tmp/volume-memory-");
    std::string path_ = dir_ + "/volume";
    test::DaemonLog log_;
};

TEST_F(VolumeMemoryTest, AVolumeThatWasNotWrittenIsWrittenAtTheStop)
{
    fail_writes();
    VolumeMemory memory;
    memory.start(path_, 90);
    memory.note(50);
    ASSERT_TRUE(write_failed());
    fs::remove(path_);
    memory.stop();
    EXPECT_EQ(test::read_file_if_present(path_), "50\n");
}

TEST_F(VolumeMemoryTest, AVolumeThatWasNotWrittenIsTriedAgainWhileRunning)
{
    fail_writes();
    VolumeMemory memory;
    memory.start(path_, 90);
    memory.note(50);
    ASSERT_TRUE(write_failed());
    fs::remove(path_);
    EXPECT_TRUE(
        test::eventually([&] { return test::read_file_if_present(path_) == std::optional<std::string>("50\n"); }));
}

TEST_F(VolumeMemoryTest, AStorageThatKeepsFailingDoesNotHoldTheStop)
{
    fail_writes();
    VolumeMemory memory;
    memory.start(path_, 90);
    memory.note(50);
    ASSERT_TRUE(write_failed());
    memory.stop();
    EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
}  // namespace kuv
