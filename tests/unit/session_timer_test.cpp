/*
 * Drives KuvTimer from the test thread while its loop runs on a second thread, and checks which
 * handlers were called, with which error, in which order and on which thread. A test arms waits
 * with handlers that write to a shared log, waits for a name to appear there, then arms a
 * zero-second marker wait to show that nothing else was still queued. Tests that stop the timer
 * themselves wait for the loop's end through a future and destroy the timer before they read the
 * log. The concurrent test counts calls by handler name instead, because its order is not fixed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "KuvTimer.h"

namespace kuv {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Reached only when an expected event does not come, so a missing call shows up as a failed wait
// and a passing test never sits through it.
constexpr auto k_deadline = std::chrono::seconds(30);
// Long enough that a wait armed with it never expires within a test; such a
// wait can only end by being cancelled, re-armed or stopped.
constexpr int k_never = 3600;

const boost::system::error_code k_success;
const boost::system::error_code k_aborted = boost::asio::error::operation_aborted;

struct Call {
    std::string handler;
    boost::system::error_code error;

    bool operator==(const Call& other) const { return handler == other.handler && error == other.error; }
};

// Must stay in the namespace of Call: gtest finds it by argument-dependent lookup, and would print
// raw bytes without it.
void PrintTo(const Call& call, std::ostream* out)
{
    *out << call.handler << ": " << call.error.message();
}

// Records every handler call, and on which thread it ran.
class CallLog {
public:
    // A handler for startTimer that records itself under `name`.
    auto handler(const std::string& name)
    {
        // The name is copied, since the handler runs long after this call has returned. The log is
        // held by pointer and has to outlive the handler.
        return [this, name](const boost::system::error_code& error) { record(name, error); };
    }

    void record(const std::string& name, const boost::system::error_code& error)
    {
        const std::lock_guard<std::mutex> lock(mtx_);
        // Both lists grow under one lock, so the same index in calls_ and threads_ means the same
        // call.
        calls_.push_back({name, error});
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }

    bool wait_for(const std::string& name)
    {
        std::unique_lock<std::mutex> lock(mtx_);
        // The predicate is tested before sleeping, so a call recorded before this wait began still
        // counts. It searches the whole log: a name used twice in a test would be satisfied by its
        // first call.
        return changed_.wait_for(lock, k_deadline, [&] {
            for (const Call& call : calls_) {
                if (call.handler == name) {
                    return true;
                }
            }
            return false;
        });
    }

    std::vector<Call> calls() const
    {
        const std::lock_guard<std::mutex> lock(mtx_);
        return calls_;
    }

    std::vector<std::thread::id> threads() const
    {
        const std::lock_guard<std::mutex> lock(mtx_);
        return threads_;
    }

private:
    mutable std::mutex mtx_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<std::thread::id> threads_;
};

// A timer whose loop runs on a thread of its own, as the daemon's timer
// thread runs it.
class SessionTimer : public testing::Test {
protected:
    void SetUp() override
    {
        loop_ = std::thread([this] {
            // The loop starts before a wait is armed, so the tests rely on run() staying inside
            // until stop(). The promise is set after run() returns, which gives loop_ended() a
            // wait with a time limit, something join() does not have.
            timer_->run();
            loop_done_.set_value();
        });
    }

    void TearDown() override
    {
        // Null when the test has already stopped and destroyed the timer. Otherwise stop() has to
        // come before the join, which would wait for a loop that has no reason to end.
        if (timer_) {
            timer_->stop();
        }
        loop_.join();
    }

    // Arms a zero-second wait and waits for it. Completions that the timer
    // queued before it have run by then, so a handler that has not been called
    // yet was not called by anything done before.
    void flush_loop()
    {
        // Starting the marker replaces a wait that is still pending, which would abort it. Tests
        // therefore call this once the waits they care about have ended, and once per test, as a
        // second marker would be found in the log at once.
        timer_->startTimer(0, log_.handler("marker"));
        ASSERT_TRUE(log_.wait_for("marker"));
    }

    bool loop_ended() { return loop_ended_.wait_for(k_deadline) == std::future_status::ready; }

    CallLog log_;  // outlives the timer, which may hold handlers that point to it
    std::unique_ptr<KuvTimer> timer_ = std::make_unique<KuvTimer>();
    std::promise<void> loop_done_;
    // Declared after loop_done_, because members are initialised in order of declaration and this
    // one is taken from the promise.
    std::future<void> loop_ended_ = loop_done_.get_future();
    std::thread loop_;
};

TEST_F(SessionTimer, CancelBeforeAnyStartCallsNoHandler)
{
    timer_->cancelTimer();
    timer_->cancelTimer();
    flush_loop();
    // The whole log is compared, so a call caused by either cancel would appear beside the marker
    // and fail the test.
    EXPECT_THAT(log_.calls(), ElementsAre(Call{"marker", k_success}));
}

TEST_F(SessionTimer, ZeroSecondsFiresWithSuccessOnTheTimerThread)
{
    timer_->startTimer(0, log_.handler("session"));
    ASSERT_TRUE(log_.wait_for("session"));
    EXPECT_THAT(log_.calls(), ElementsAre(Call{"session", k_success}));
    EXPECT_THAT(log_.threads(), ElementsAre(loop_.get_id()));
}

TEST_F(SessionTimer, CancelAbortsThePendingWaitOnce)
{
    timer_->startTimer(k_never, log_.handler("session"));
    timer_->cancelTimer();
    // The first cancel has already ended the wait, so this one finds nothing pending and must not
    // add a second abort.
    timer_->cancelTimer();
    ASSERT_TRUE(log_.wait_for("session"));
    flush_loop();
    EXPECT_THAT(log_.calls(), ElementsAre(Call{"session", k_aborted}, Call{"marker", k_success}));
    EXPECT_THAT(log_.threads(), testing::Each(loop_.get_id()));
}

TEST_F(SessionTimer, RearmAbortsTheOldWaitOnceAndTheNewOneFiresAfterItsTime)
{
    timer_->startTimer(k_never, log_.handler("first"));
    // Read before the timer is started again, so the measured span includes the full wait and can
    // be longer than one second but not shorter.
    const auto rearmed_at = std::chrono::steady_clock::now();
    timer_->startTimer(1, log_.handler("second"));
    ASSERT_TRUE(log_.wait_for("second"));
    EXPECT_GE(std::chrono::steady_clock::now() - rearmed_at, std::chrono::seconds(1));
    flush_loop();
    EXPECT_THAT(log_.calls(),
                ElementsAre(Call{"first", k_aborted}, Call{"second", k_success}, Call{"marker", k_success}));
}

TEST_F(SessionTimer, CancelAfterExpiryCallsNoHandler)
{
    timer_->startTimer(0, log_.handler("session"));
    ASSERT_TRUE(log_.wait_for("session"));
    // The handler has run with success by now, so there is no wait left that this could turn into
    // an abort.
    timer_->cancelTimer();
    flush_loop();
    EXPECT_THAT(log_.calls(), ElementsAre(Call{"session", k_success}, Call{"marker", k_success}));
}

TEST_F(SessionTimer, StartAfterExpiryArmsAgain)
{
    timer_->startTimer(0, log_.handler("first"));
    ASSERT_TRUE(log_.wait_for("first"));
    timer_->startTimer(0, log_.handler("second"));
    ASSERT_TRUE(log_.wait_for("second"));
    flush_loop();
    EXPECT_THAT(log_.calls(),
                ElementsAre(Call{"first", k_success}, Call{"second", k_success}, Call{"marker", k_success}));
}

TEST_F(SessionTimer, HandlerMayCancelTheTimer)
{
    timer_->startTimer(0, [this](const boost::system::error_code& error) {
        // Runs on the loop's own thread, inside the handler. A timer that held a non-recursive
        // lock while calling handlers would block here, and "session" would never be recorded,
        // since that comes after the cancel.
        timer_->cancelTimer();
        log_.record("session", error);
    });
    ASSERT_TRUE(log_.wait_for("session"));
    flush_loop();
    EXPECT_THAT(log_.calls(), ElementsAre(Call{"session", k_success}, Call{"marker", k_success}));
}

TEST_F(SessionTimer, StopWithAWaitPendingEndsTheLoopWithoutCallingIt)
{
    timer_->startTimer(k_never, log_.handler("session"));
    timer_->stop();
    ASSERT_TRUE(loop_ended());
    // Destroyed once the loop has ended, so no thread is still inside it. Reading the log
    // afterwards shows that destroying a pending handler does not call it either.
    timer_.reset();
    EXPECT_THAT(log_.calls(), IsEmpty());
}

TEST_F(SessionTimer, StopDuringAHandlerRunsNoQueuedHandler)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The shared future is captured by value, which keeps the handler copyable. The promises are
    // captured by reference and outlive it, as the test waits for the loop to end before they go.
    timer_->startTimer(0, [&, released](const boost::system::error_code& error) {
        entered.set_value();
        released.wait();
        log_.record("running", error);
    });
    // Without this the next start could replace the first wait before its handler had begun.
    entered.get_future().wait();
    // Queues the abort of a new wait behind the handler that is running.
    timer_->startTimer(k_never, log_.handler("queued"));
    timer_->cancelTimer();
    timer_->stop();
    // Released after stop(), so the queued abort meets a loop that has already been told to stop.
    release.set_value();
    ASSERT_TRUE(loop_ended());
    timer_.reset();
    EXPECT_THAT(log_.calls(), ElementsAre(Call{"running", k_success}));
}

TEST_F(SessionTimer, ConcurrentStartsAndCancelsCallEveryHandlerOnce)
{
    constexpr int k_callers = 4;
    constexpr int k_rounds = 200;
    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> callers;
    for (int caller = 0; caller < k_callers; ++caller) {
        callers.emplace_back([&, caller] {
            start.wait();
            for (int round = 0; round < k_rounds; ++round) {
                const std::string name = std::to_string(caller) + "." + std::to_string(round);
                // Even rounds expire at once and odd ones never do. Round 3 is cancelled by its
                // own caller, while round 1 ends when some later start or cancel replaces or
                // aborts it.
                timer_->startTimer(round % 2 == 0 ? 0 : k_never, log_.handler(name));
                if (round % 3 == 0) {
                    timer_->cancelTimer();
                }
            }
        });
    }
    go.set_value();
    for (std::thread& caller : callers) {
        caller.join();
    }
    // The last round, 199, is odd, and 199 % 3 is 1, so a caller can leave a 3600-second wait
    // behind. This aborts whichever is still pending.
    timer_->cancelTimer();
    flush_loop();

    std::map<std::string, int> calls_per_handler;
    for (const Call& call : log_.calls()) {
        ++calls_per_handler[call.handler];
    }
    for (int caller = 0; caller < k_callers; ++caller) {
        for (int round = 0; round < k_rounds; ++round) {
            const std::string name = std::to_string(caller) + "." + std::to_string(round);
            // operator[] yields 0 for a name that was never logged, so a lost handler fails here
            // as well as one called twice. In all 4 * 200 = 800 names are checked.
            EXPECT_EQ(calls_per_handler[name], 1) << name;
        }
    }
    EXPECT_THAT(log_.threads(), testing::Each(loop_.get_id()));
}

}  // namespace
}  // namespace kuv
