// The session time-out against a newer wake-up, with the real timer on a
// thread of its own: a wait that had already expired when a newer wake-up
// took over still has its handler run with success, after that wake-up.
// The handler is held at its first message, before it takes the session
// lock, so the newer wake-up gets in between every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KuvTimer.h"
#include "app_data.h"
#include "message_hook.h"
#include "test_support.h"
#include "wakeup.h"

namespace kuv {
namespace {

// Holds the first session time-out handler at its first message until
// released, and keeps every message.
class TimeoutGate {
public:
    void pass(const std::string& message)
    {
        std::unique_lock<std::mutex> lock(mtx_);
        messages_.push_back(message);
        if (message != "wakeup_timeout_cb enter" || entered_) {
            return;
        }
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    bool wait_entered()
    {
        std::unique_lock<std::mutex> lock(mtx_);
        // Twice the session's 12 seconds, for a loaded machine.
        return changed_.wait_for(lock, std::chrono::seconds(2 * k_time_out_for_session),
                                 [this] { return entered_; });
    }

    void release()
    {
        const std::lock_guard<std::mutex> lock(mtx_);
        released_ = true;
        changed_.notify_all();
    }

    std::vector<std::string> messages()
    {
        const std::lock_guard<std::mutex> lock(mtx_);
        return messages_;
    }

private:
    std::mutex mtx_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
    std::vector<std::string> messages_;
};

// The timer's event loop on its own thread; on the way out the gate opens and
// the loop stops once the handler that runs (if any) has returned.
class TimerThread {
public:
    TimerThread(KuvTimer& timer, TimeoutGate& gate)
        : timer_(timer), gate_(gate), thread_([&timer] { timer.run(); })
    {
    }
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;
    ~TimerThread() { finish(); }

    void finish()
    {
        if (!thread_.joinable()) {
            return;
        }
        gate_.release();
        timer_.stop();
        thread_.join();
    }

private:
    KuvTimer& timer_;
    TimeoutGate& gate_;
    std::thread thread_;
};

bool has_message_starting(const std::vector<std::string>& messages, const std::string& start)
{
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.rfind(start, 0) == 0; });
}

TEST(SessionTimeout, AnExpiredWaitThatRunsAfterANewerWakeUpLeavesTheNewerSessionAlone)
{
    app_data& data = test::make_app_data();
    TimeoutGate gate;
    test::hook_daemon_messages([&gate](const std::string& message) { gate.pass(message); });
    TimerThread timer_thread(*data.tts_timer_, gate);

    wakeup_cb(nullptr, "first", "小酷小酷", 0.9F, 0, 90.0F, 0);
    ASSERT_TRUE(gate.wait_entered()) << "the first session never timed out";
    wakeup_cb(nullptr, "second", "小酷小酷", 0.9F, 0, 45.0F, 0);
    timer_thread.finish();

    const std::vector<std::string> messages = gate.messages();
    EXPECT_EQ(data.current_dialog_id_, "second");
    EXPECT_FALSE(has_message_starting(messages, "wakeup_timeout_cb TIMEOUT"));
    EXPECT_FALSE(has_message_starting(messages, "play_audio Enter")) << "a default prompt was played";
}

}  // namespace
}  // namespace kuv
