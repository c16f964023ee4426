// The watchdog's judgement of the daemon's threads, over a real session
// timer on a thread of its own, the real session lock, the real session
// time-out and a real key thread, with the times of its checks given by the
// test: a stall stops the pings, a long but legitimate wait does not, and
// the run loop is asked to look again only while a thread is busy.
#include "parlomat/supervision/watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/error_code.hpp>

#include "KuvTimer.h"
#include "kuvlogger/kuv_logger.h"
#include "parlomat/engine/wakeup.h"
#include "parlomat/keys/keys.h"
#include "parlomat/state/app_data.h"
#include "posix/unique_fd.h"
#include "tests/support/daemon_lines.h"
#include "tests/support/in_process/daemon_log.h"
#include "tests/support/in_process/daemon_record.h"
#include "tests/support/input_events.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// WatchdogSec=10s, as the unit sets it.
constexpr std::chrono::seconds k_ping_period{5};
const WatchdogBounds k_bounds = daemon_watchdog_bounds(k_ping_period);
constexpr std::chrono::seconds k_thread_wait{30};

class WatchdogOverThreads : public testing::Test {
protected:
    void SetUp() override
    {
        timer_thread_ = std::thread([timer = data_->tts_timer_] { timer->run(); });
    }

    void TearDown() override
    {
        release_timer_thread();
        data_->tts_timer_->stop();
        timer_thread_.join();
    }

    // What the run loop asks at `elapsed` after the first check.
    bool ping_due_after(ProgressClock::duration elapsed) { return watchdog_.ping_due(start_ + elapsed); }

    // Until the timer thread has run everything posted to it so far.
    bool timer_thread_caught_up()
    {
        std::promise<void> reached;
        auto future = reached.get_future();
        data_->tts_timer_->post([&reached] { reached.set_value(); });
        return future.wait_for(k_thread_wait) == std::future_status::ready;
    }

    // A handler of the daemon's, marked as the daemon marks its handlers,
    // that does not return until released; true once it runs.
    bool stall_timer_thread()
    {
        data_->tts_timer_->post([data = data_, released = release_.get_future().share()] {
            const BusyStretch handling(data->timer_work_);
            released.wait();
        });
        return eventually([&] { return BusyMark::busy(data_->timer_work_.stretch()); });
    }

    void release_timer_thread()
    {
        if (!released_) {
            release_.set_value();
            released_ = true;
        }
    }

    app_data* data_ = &test::make_app_data();
    std::thread timer_thread_;
    std::promise<void> release_;
    bool released_ = false;
    Watchdog watchdog_{data_->data_mtx_.holds(), data_->key_work_, data_->timer_work_, data_->timer_waits_for_session_,
                       k_bounds};
    const ProgressClock::time_point start_ = ProgressClock::now();
};

// Each stall holds from the first check to the second; released work ends
// before the first check.
struct StallCase {
    const char* name;
    std::function<void(WatchdogOverThreads&, app_data&)> begin;
    std::function<void(WatchdogOverThreads&, app_data&)> end;
    ProgressClock::duration lasting;
    bool ping_due;
};

void PrintTo(const StallCase& stall, std::ostream* out)
{
    *out << stall.name;
}

class WatchdogStalls : public WatchdogOverThreads, public testing::WithParamInterface<StallCase> {};

TEST_P(WatchdogStalls, PingsStopOnlyWhenWorkOutlastsItsBound)
{
    const StallCase& stall = GetParam();
    // At start-up every thread waits: a ping is due.
    ASSERT_TRUE(ping_due_after(0s));
    ASSERT_TRUE(timer_thread_caught_up());

    stall.begin(*this, *data_);
    ASSERT_TRUE(ping_due_after(1s)) << "a stall is never judged at its start";
    ASSERT_TRUE(timer_thread_caught_up());
    EXPECT_EQ(ping_due_after(1s + stall.lasting), stall.ping_due);
    stall.end(*this, *data_);
    ASSERT_TRUE(timer_thread_caught_up());
    EXPECT_EQ(ping_due_after(2s + stall.lasting), stall.ping_due) << "after a stall the pings stay stopped";
}

void hold_session_lock(WatchdogOverThreads&, app_data& data)
{
    data.data_mtx_.lock();
}

void release_session_lock(WatchdogOverThreads&, app_data& data)
{
    data.data_mtx_.unlock();
}

void nothing(WatchdogOverThreads&, app_data&) {}

const std::chrono::seconds k_speech_time_out{k_timeout_for_curl};

INSTANTIATE_TEST_SUITE_P(Watchdog, WatchdogStalls,
                         testing::Values(StallCase{"SessionLockHeldPastItsBound", hold_session_lock,
                                                   release_session_lock, k_bounds.session_hold + 1s, false},
                                         // The interpreter holds the lock across a synthesis that takes its
                                         // whole time-out, and the speech file and posts after it.
                                         StallCase{"SlowSynthesisWithinItsTimeOut", hold_session_lock,
                                                   release_session_lock, k_speech_time_out + 1s, true},
                                         StallCase{"KeyThreadStuckInAnAction",
                                                   [](WatchdogOverThreads&, app_data& data) { data.key_work_.begin(); },
                                                   [](WatchdogOverThreads&, app_data& data) { data.key_work_.end(); },
                                                   k_bounds.thread_away + 1s, false},
                                         // No one speaks and no key is pressed for a day.
                                         StallCase{"LongSilence", nothing, nothing, 24h, true}),
                         [](const testing::TestParamInfo<StallCase>& stall) { return std::string(stall.param.name); });

// The session time-out held at its first line, on the timer thread: the
// daemon's own handler is marked from its start, so the thread stuck in it
// stops the pings once the handler outlasts its bound.
TEST_F(WatchdogOverThreads, TimerThreadStuckInTheSessionTimeOutStopsThePings)
{
    std::promise<void> entered;
    auto entered_future = entered.get_future();
    auto released = release_.get_future().share();
    std::atomic<bool> held{false};
    const test::DaemonLog log([&](const std::string& message) {
        if (message == daemon_lines::k_timeout_entered && !held.exchange(true)) {
            entered.set_value();
            released.wait();
        }
    });
    ASSERT_TRUE(ping_due_after(0s));
    ASSERT_FALSE(watchdog_.next_look()) << "an idle daemon is looked at only at its pings";
    data_->tts_timer_->post(
        [data = data_] { end_session_on_timeout(*data, boost::system::error_code(), std::nullopt); });
    ASSERT_EQ(entered_future.wait_for(k_thread_wait), std::future_status::ready);

    const bool due_at_first = ping_due_after(1s);
    const auto look = watchdog_.next_look();
    const bool due_past_bound = ping_due_after(2s + k_bounds.thread_away);
    release_timer_thread();
    ASSERT_TRUE(timer_thread_caught_up());
    EXPECT_TRUE(due_at_first);
    ASSERT_TRUE(look) << "a busy handler asks for no look before the next ping";
    EXPECT_EQ(*look, start_ + 1s + k_bounds.thread_away + ProgressClock::duration(1))
        << "the first moment past its bound";
    EXPECT_FALSE(due_past_bound);
    EXPECT_FALSE(watchdog_.next_look()) << "a stalled daemon is never looked at again";
}

TEST_F(WatchdogOverThreads, StalledTimerThreadStopsThePings)
{
    ASSERT_TRUE(ping_due_after(0s));
    ASSERT_TRUE(timer_thread_caught_up());
    ASSERT_TRUE(stall_timer_thread());
    ASSERT_TRUE(ping_due_after(1s));
    EXPECT_TRUE(ping_due_after(1s + k_bounds.thread_away)) << "a handler may run up to its bound";
    EXPECT_FALSE(ping_due_after(1s + k_bounds.thread_away + ProgressClock::duration(1)));
}

// The run loop looks again just past the bound of each stretch it saw busy,
// the earliest first, and not for a stretch that has ended.
TEST(ProgressCheck, NextLookIsJustPastTheBoundOfTheEarliestBusyStretch)
{
    BusyMark short_work;
    BusyMark long_work;
    ProgressCheck check;
    check.watch("short", short_work, 2s);
    check.watch("long", long_work, 10s);
    const ProgressClock::time_point start{};
    ASSERT_FALSE(check.stall_at(start));
    EXPECT_FALSE(check.next_look()) << "nothing busy";

    long_work.begin();
    ASSERT_FALSE(check.stall_at(start + 1s));
    EXPECT_EQ(check.next_look(), start + 11s + ProgressClock::duration(1));
    short_work.begin();
    ASSERT_FALSE(check.stall_at(start + 3s));
    const auto look = check.next_look();
    EXPECT_EQ(look, start + 5s + ProgressClock::duration(1));
    EXPECT_FALSE(check.stall_at(start + 5s)) << "at its bound a stretch is not yet stalled";
    const auto stall = check.stall_at(*look);
    ASSERT_TRUE(stall);
    EXPECT_EQ(stall->what, "short");

    short_work.end();
    ASSERT_FALSE(check.stall_at(start + 6s)) << "the long stretch is still within its bound";
    EXPECT_EQ(check.next_look(), start + 11s + ProgressClock::duration(1));
    long_work.end();
    ASSERT_FALSE(check.stall_at(start + 7s));
    EXPECT_FALSE(check.next_look());
}

// The bounds keep a stall from outlasting the interval the manager allows
// between pings: a thread that stalls just after a look is first seen at the
// next ping and found once past its bound, and no ping follows it.
TEST(WatchdogBounds, AStallIsFoundWithinOneIntervalOfTheManager)
{
    for (const std::chrono::seconds period : {2s, 5s, 10s, 30s}) {
        const WatchdogBounds bounds = daemon_watchdog_bounds(period);
        EXPECT_LE(period + bounds.thread_away, 2 * period) << period.count() << " s";
        EXPECT_GE(bounds.session_hold, std::chrono::seconds(k_timeout_for_curl)) << "a whole synthesis may hold";
    }
}

// The session's time-out waits on the timer thread for a synthesis that
// holds the session lock: that wait is the hold's, which has a bound of its
// own, and the timer thread is stalled only when it stays away once the wait
// is over.
TEST_F(WatchdogOverThreads, TimerThreadWaitingForTheSessionLockIsExcused)
{
    ASSERT_TRUE(ping_due_after(0s));
    ASSERT_TRUE(timer_thread_caught_up());
    data_->data_mtx_.lock();
    data_->tts_timer_->post(
        [data = data_] { end_session_on_timeout(*data, boost::system::error_code(), std::nullopt); });
    ASSERT_TRUE(eventually([&] { return BusyMark::busy(data_->timer_waits_for_session_.stretch()); }));
    const bool due_at_first = ping_due_after(1s);
    const bool due_past_bound = ping_due_after(2s + k_bounds.thread_away);
    data_->data_mtx_.unlock();
    ASSERT_TRUE(timer_thread_caught_up());
    EXPECT_TRUE(due_at_first);
    EXPECT_TRUE(due_past_bound) << "a wait for the session lock was taken for a stall";

    ASSERT_TRUE(stall_timer_thread());
    ASSERT_TRUE(ping_due_after(3s + k_bounds.thread_away));
    EXPECT_FALSE(ping_due_after(4s + 2 * k_bounds.thread_away)) << "the excuse outlived the wait";
}

// Many holds of the session lock, each short, take longer than one hold may:
// the lock is busy but never stuck.
TEST_F(WatchdogOverThreads, ShortHoldsOneAfterAnotherKeepThePingsGoing)
{
    for (auto elapsed = 0s; elapsed <= 3 * k_bounds.session_hold; elapsed += 1s) {
        {
            const std::lock_guard<SessionMutex> hold(data_->data_mtx_);
            ASSERT_TRUE(ping_due_after(elapsed)) << "at " << elapsed.count() << " s";
        }
        ASSERT_TRUE(timer_thread_caught_up());
    }
}

// A key thread blocked in a system call while it acts on a key: its standard
// output is a pipe that no one reads, as when the journal stops taking lines.
// The daemon's debug lines stay off meanwhile, whatever an earlier test of
// the process set: the main thread, which drains the pipe, would block on
// its own first line behind the key thread's.
class StuckKeyThread : public WatchdogOverThreads {
protected:
    void SetUp() override
    {
        daemon_logger_->set_level(spdlog::level::info);
        WatchdogOverThreads::SetUp();
        int device[2];
        ASSERT_EQ(::pipe2(device, O_CLOEXEC), 0) << std::strerror(errno);
        device_ = UniqueFd(device[0]);
        key_writer_ = UniqueFd(device[1]);
        data_->keys_fd_ = device_.get();
        key_thread_ = std::thread(key_work_thread, data_);
    }

    void TearDown() override
    {
        stop_key_work_thread(*data_);
        key_thread_.join();
        WatchdogOverThreads::TearDown();
        daemon_logger_->set_level(level_before_);
    }

    // Until restore_standard_output; nothing may be printed in between.
    bool block_standard_output()
    {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) {
            return false;
        }
        output_reader_ = UniqueFd(output[0]);
        UniqueFd writer(output[1]);
        std::fflush(stdout);
        saved_output_ = UniqueFd(::dup(STDOUT_FILENO));
        const int flags = ::fcntl(writer.get(), F_GETFL);
        ::fcntl(writer.get(), F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (::write(writer.get(), chunk.data(), chunk.size()) > 0) {
        }
        ::fcntl(writer.get(), F_SETFL, flags);
        return ::dup2(writer.get(), STDOUT_FILENO) == STDOUT_FILENO;
    }

    // Drains the pipe until the key thread is back at its device.
    bool restore_standard_output()
    {
        std::vector<char> buffer(65536);
        ::fcntl(output_reader_.get(), F_SETFL, ::fcntl(output_reader_.get(), F_GETFL) | O_NONBLOCK);
        const bool waiting_again = eventually(
            [&] {
                while (::read(output_reader_.get(), buffer.data(), buffer.size()) > 0) {
                }
                return !BusyMark::busy(data_->key_work_.stretch());
            },
            k_thread_wait);
        ::dup2(saved_output_.get(), STDOUT_FILENO);
        return waiting_again;
    }

    void release_volume_up()
    {
        const std::string event = test::encode(test::InputEvent{1, 115, 0});
        ASSERT_EQ(::write(key_writer_.get(), event.data(), event.size()), static_cast<ssize_t>(event.size()));
    }

    const log::logger_ptr daemon_logger_ = log::get("parlomat");
    const spdlog::level::level_enum level_before_ = daemon_logger_->level();
    UniqueFd device_;
    UniqueFd key_writer_;
    UniqueFd output_reader_;
    UniqueFd saved_output_;
    std::thread key_thread_;
};

TEST_F(StuckKeyThread, StopsThePings)
{
    ASSERT_TRUE(ping_due_after(0s));
    ASSERT_TRUE(timer_thread_caught_up());
    ASSERT_TRUE(block_standard_output());
    release_volume_up();
    const bool acting = eventually([&] { return BusyMark::busy(data_->key_work_.stretch()); }, k_thread_wait);
    const bool due_at_first = ping_due_after(1s);
    const bool timer_moved = timer_thread_caught_up();
    const bool due_past_bound = ping_due_after(2s + k_bounds.thread_away);
    const bool waiting_again = restore_standard_output();

    EXPECT_TRUE(acting) << "the key thread never took the key";
    EXPECT_TRUE(due_at_first);
    EXPECT_TRUE(timer_moved);
    EXPECT_FALSE(due_past_bound);
    EXPECT_TRUE(waiting_again) << "the key thread did not go back to its device";
}

}  // namespace
}  // namespace kuv
