// The key thread on a pipe standing in for the key device: which events act,
// what short reads do, and how the thread is ended.
#include "parlomat/keys/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parlomat/state/app_data.h"
#include "posix/unique_fd.h"
#include "tests/support/in_process/daemon_log.h"
#include "tests/support/in_process/daemon_record.h"
#include "tests/support/input_events.h"

namespace kuv {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

constexpr std::chrono::seconds k_end_timeout{10};

using test::encode;
using test::eventually;
using test::InputEvent;

constexpr std::uint16_t k_ev_syn = 0;
constexpr std::uint16_t k_ev_key = 1;
constexpr std::uint16_t k_ev_rel = 2;
constexpr std::uint16_t k_ev_abs = 3;
constexpr std::uint16_t k_ev_msc = 4;
constexpr std::uint16_t k_ev_sw = 5;
constexpr std::uint16_t k_volume_down = 114;
constexpr std::uint16_t k_volume_up = 115;
constexpr std::uint16_t k_power = 116;
constexpr std::uint16_t k_mic_mute = 248;
constexpr std::int32_t k_release = 0;
constexpr std::int32_t k_press = 1;
constexpr std::int32_t k_repeat = 2;

// What a handled release prints; the debug log shares standard output.
std::vector<std::string> key_lines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        if (line.size() >= 9 && line.compare(line.size() - 9, 9, " Released") == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// A key thread reading the read end of a pipe, with its standard output
// captured from start to end.
class KeyThread : public testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
        device_ = UniqueFd(ends[0]);
        writer_ = UniqueFd(ends[1]);
        data_ = &test::make_app_data();
        data_->keys_fd_ = device_.get();
        testing::internal::CaptureStdout();
        capturing_ = true;
    }

    void TearDown() override
    {
        if (thread_.joinable()) {
            // A thread that would not end is a failure already recorded; it
            // is left to the end of the process.
            thread_.detach();
        }
        captured_or_empty();
    }

    void start()
    {
        std::promise<void> ended;
        ended_ = ended.get_future();
        thread_ = std::thread([data = data_, ended = std::move(ended)]() mutable {
            key_work_thread(data);
            ended.set_value();
        });
    }

    void feed(const std::string& bytes)
    {
        ASSERT_EQ(::write(writer_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
    }

    // Until the thread has taken everything fed so far out of the pipe.
    void wait_until_read()
    {
        EXPECT_TRUE(eventually([this] {
            int pending = 0;
            return ::ioctl(writer_.get(), FIONREAD, &pending) == 0 && pending == 0;
        })) << "the key thread left input in the pipe";
    }

    void close_writer() { writer_.reset(); }

    // Ends the thread and returns what it printed; the thread has acted on
    // every event it read before the stop.
    std::string stop_and_join()
    {
        stop_key_work_thread(*data_);
        EXPECT_TRUE(joined()) << "the key thread did not end after the stop";
        return captured_or_empty();
    }

    // Whether the thread ended within the deadline; joined if it did.
    bool joined()
    {
        if (ended_.wait_for(k_end_timeout) != std::future_status::ready) {
            return false;
        }
        thread_.join();
        return true;
    }

    std::string captured_or_empty()
    {
        if (!capturing_) {
            return {};
        }
        capturing_ = false;
        return testing::internal::GetCapturedStdout();
    }

    UniqueFd device_;
    UniqueFd writer_;
    app_data* data_ = nullptr;
    std::thread thread_;
    std::future<void> ended_;
    bool capturing_ = false;
};

struct EventCase {
    const char* name;
    std::vector<InputEvent> events;
    int volume;
    bool muted;
    std::vector<std::string> lines;
};

void PrintTo(const EventCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeyThreadEvents : public KeyThread, public testing::WithParamInterface<EventCase> {};

TEST_P(KeyThreadEvents, ActsOnReleasesOnly)
{
    const EventCase& c = GetParam();
    start();
    feed(encode(c.events));
    wait_until_read();
    const std::string output = stop_and_join();

    EXPECT_EQ(data_->current_volume_.load(), c.volume);
    EXPECT_EQ(data_->key_mute_, c.muted);
    EXPECT_THAT(key_lines(output), ElementsAreArray(c.lines)) << output;
}

INSTANTIATE_TEST_SUITE_P(
    KeyThread, KeyThreadEvents,
    testing::Values(
        EventCase{"HeldVolumeUpStepsOnceOnRelease",
                  {{k_ev_key, k_volume_up, k_press},
                   {k_ev_syn, 0, 0},
                   {k_ev_key, k_volume_up, k_repeat},
                   {k_ev_syn, 0, 0},
                   {k_ev_key, k_volume_up, k_repeat},
                   {k_ev_syn, 0, 0},
                   {k_ev_key, k_volume_up, k_release},
                   {k_ev_syn, 0, 0}},
                  109,
                  false,
                  {"volumeUp Released"}},
        EventCase{"VolumeDownRelease", {{k_ev_key, k_volume_down, k_release}}, 76, false, {"volumeDown Released"}},
        EventCase{"VolumeUpThenDown",
                  {{k_ev_key, k_volume_up, k_release}, {k_ev_key, k_volume_down, k_release}},
                  92,
                  false,
                  {"volumeUp Released", "volumeDown Released"}},
        EventCase{"OneMuteReleaseMutes", {{k_ev_key, k_mic_mute, k_release}}, 90, true, {"micMute Released"}},
        EventCase{"SecondMuteReleaseUnmutes",
                  {{k_ev_key, k_mic_mute, k_release}, {k_ev_key, k_mic_mute, k_release}},
                  90,
                  false,
                  {"micMute Released", "micMute Released"}},
        EventCase{"UnknownCodeOnlyPrints", {{k_ev_key, k_power, k_release}}, 90, false, {"unknown Released"}},
        EventCase{"OtherTypesWithKeyCodesAreIgnored",
                  {{k_ev_syn, k_volume_up, k_release},
                   {k_ev_rel, k_volume_up, k_release},
                   {k_ev_abs, k_volume_down, k_release},
                   {k_ev_msc, k_mic_mute, k_release},
                   {k_ev_sw, k_power, k_release},
                   {0x11, k_mic_mute, k_release}},
                  90,
                  false,
                  {}},
        EventCase{"PressesRepeatsAndOddValuesAreIgnored",
                  {{k_ev_key, k_volume_up, k_press},
                   {k_ev_key, k_volume_down, k_repeat},
                   {k_ev_key, k_mic_mute, k_press},
                   {k_ev_key, k_mic_mute, -1},
                   {k_ev_key, k_power, 3}},
                  90,
                  false,
                  {}}),
    [](const testing::TestParamInfo<EventCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(KeyThread, DropsShortReadsAndReadsTheNextWholeEvent)
{
    const std::string volume_up = encode({k_ev_key, k_volume_up, k_release});
    start();
    for (const std::size_t size : {1U, 12U, 16U, 23U}) {
        feed(volume_up.substr(0, size));
        wait_until_read();
    }
    feed(encode({k_ev_key, k_mic_mute, k_release}));
    wait_until_read();
    const std::string output = stop_and_join();

    EXPECT_EQ(data_->current_volume_.load(), 90);
    EXPECT_TRUE(data_->key_mute_);
    EXPECT_THAT(key_lines(output), ElementsAre("micMute Released")) << output;
}

TEST_F(KeyThread, ReturnsAtOnceWithoutItsRecord)
{
    feed(encode({k_ev_key, k_volume_up, k_release}));
    key_work_thread(nullptr);

    EXPECT_THAT(key_lines(captured_or_empty()), IsEmpty());
    EXPECT_EQ(data_->current_volume_.load(), 90);
}

TEST_F(KeyThread, StopEndsAThreadWaitingForItsDevice)
{
    start();
    feed(encode({k_ev_key, k_volume_up, k_release}));
    wait_until_read();
    const std::string output = stop_and_join();

    EXPECT_THAT(key_lines(output), ElementsAre("volumeUp Released")) << output;
}

TEST_F(KeyThread, ActsOnWhatCameBeforeTheEndOfFileAndStillStops)
{
    start();
    feed(encode({k_ev_key, k_volume_down, k_release}));
    close_writer();
    EXPECT_TRUE(eventually([this] { return data_->current_volume_.load() != 90; }));
    const std::string output = stop_and_join();

    EXPECT_EQ(data_->current_volume_.load(), 76);
    EXPECT_THAT(key_lines(output), ElementsAre("volumeDown Released")) << output;
}

// A device at its end of file fails every read at once. The thread tries it
// again at its retry pace (500 ms), never in a spin that would take a core:
// each try waits that long at least, so a slower machine makes fewer tries
// in the same time, never more.
TEST_F(KeyThread, ADeviceAtItsEndOfFileIsTriedAgainAtThePaceNotInASpin)
{
    start();
    close_writer();
    ASSERT_TRUE(eventually([this] { return data_->key_work_.stretch() >= 2; })) << "the thread never read";
    const auto from = std::chrono::steady_clock::now();
    const std::uint64_t stretches_from = data_->key_work_.stretch();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::uint64_t stretches_to = data_->key_work_.stretch();
    const auto elapsed = std::chrono::steady_clock::now() - from;
    stop_and_join();

    const auto tries = (stretches_to - stretches_from) / 2;
    EXPECT_LE(tries, static_cast<std::uint64_t>(elapsed / std::chrono::milliseconds(500)) + 1)
        << "tries in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

// No descriptor is left for the stop event: the thread still ends on the stop.
TEST_F(KeyThread, StopEndsTheThreadEvenWhenItsStopEventCouldNotBeMade)
{
    if (test::k_sanitizer_build) {
        GTEST_SKIP() << "the sanitizer's runtime cannot start a thread without a free descriptor";
    }
    test::with_descriptors_left(0, [this] {
        start();
        // The thread has made (or failed to make) its stop event once it reads.
        feed(encode({k_ev_key, k_volume_up, k_release}));
        wait_until_read();
    });
    const std::string output = stop_and_join();

    EXPECT_THAT(key_lines(output), ElementsAre("volumeUp Released")) << output;
}

// The device node is replaced after end of file, as when a key device is
// unplugged and comes back: the thread opens the path again.
TEST_F(KeyThread, ADeviceReplacedAfterEndOfFileIsOpenedAgainAndItsKeysAct)
{
    const std::string path = "/tmp/keys-" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    device_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(device_.valid() && writer_.valid()) << std::strerror(errno);
    data_->keys_fd_ = device_.get();
    data_->keys_path_ = path;
    start();
    feed(encode({k_ev_key, k_volume_up, k_release}));
    ASSERT_TRUE(eventually([this] { return data_->current_volume_.load() == 109; }));

    // Replaced before the end of file, so that the thread can only find the
    // new node when it opens the path again.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    close_writer();
    // A writer can open the new FIFO only once a reader has it open.
    EXPECT_TRUE(eventually([&] {
        writer_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return writer_.valid();
    })) << "the key thread never opened the new device";
    if (writer_.valid()) {
        feed(encode({k_ev_key, k_volume_down, k_release}));
        EXPECT_TRUE(eventually([this] { return data_->current_volume_.load() != 109; }));
    }
    const std::string output = stop_and_join();
    ::unlink(path.c_str());

    EXPECT_THAT(key_lines(output), ElementsAre("volumeUp Released", "volumeDown Released")) << output;
}

// poll fails (EINVAL) while the limit on descriptors is below the two it
// waits on. The thread logs it and goes on: the log line restores the limit,
// and the next key acts.
TEST_F(KeyThread, AFailedWaitIsLoggedAndTheThreadGoesOn)
{
    if (test::k_sanitizer_build) {
        // The log line is formatted before the hook can restore the limit.
        GTEST_SKIP() << test::k_sanitizer_needs_descriptors;
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::string failed_wait = "key_work_thread key device wait failed: Invalid argument";
    const test::DaemonLog daemon_log([&saved, &failed_wait](const std::string& message) {
        if (message.find(failed_wait) != std::string::npos) {
            ::setrlimit(RLIMIT_NOFILE, &saved);
        }
    });
    start();
    feed(encode({k_ev_key, k_volume_up, k_release}));
    wait_until_read();
    rlimit one = saved;
    one.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
    // An event the thread ignores brings it back to its wait.
    feed(encode({k_ev_syn, 0, 0}));
    const bool failed_and_logged = daemon_log.comes_to_hold(failed_wait);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(failed_and_logged) << "the failed wait was not logged";
    feed(encode({k_ev_key, k_volume_down, k_release}));
    EXPECT_TRUE(eventually([this] { return data_->current_volume_.load() == 92; }))
        << "the key thread no longer acts on keys";
    const std::string output = stop_and_join();

    EXPECT_THAT(key_lines(output), ElementsAre("volumeUp Released", "volumeDown Released")) << output;
}

TEST_F(KeyThread, StopBeforeTheStartStillEndsTheThread)
{
    stop_key_work_thread(*data_);
    feed(encode({k_ev_key, k_volume_up, k_release}));
    start();

    EXPECT_TRUE(joined()) << "the key thread did not end after a stop that came before it";
    EXPECT_THAT(key_lines(captured_or_empty()), IsEmpty());
    EXPECT_EQ(data_->current_volume_.load(), 90);
}

// The stop belongs to its record: a thread of a record never stopped keeps
// acting on keys after another record's thread was stopped.
TEST_F(KeyThread, AStopEndsOnlyTheThreadOfItsOwnRecord)
{
    app_data stopped;
    stop_key_work_thread(stopped);
    start();
    feed(encode({k_ev_key, k_volume_up, k_release}));
    wait_until_read();
    const std::string output = stop_and_join();

    EXPECT_THAT(key_lines(output), ElementsAre("volumeUp Released")) << output;
}

}  // namespace
}  // namespace kuv
