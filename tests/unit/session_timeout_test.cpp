// The session time-out and the semantic result against a newer wake-up and
// against each other, with the real timer on a thread of its own: a wait that
// had already expired when a newer wake-up or the answer took over still has
// its handler run with success, after them. One thread is held at a message
// it writes before it takes the session lock, so the other gets in between
// every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KuvTimer.h"
#include "parlomat/app_data.h"
#include "parlomat/cloud_events.h"
#include "parlomat/voice_server.h"
#include "parlomat/wakeup.h"
#include "tests/unit/channel_support.h"
#include "tests/unit/message_hook.h"
#include "tests/unit/test_support.h"

namespace kuv {
namespace {

constexpr const char* k_timeout_entered = "wakeup_timeout_cb enter";
constexpr const char* k_chat_result = R"({"serviceType":"chat","answer":{"content":"你好"}})";

// Holds the first thread that writes a message starting with `hold_at` there
// until released, and keeps every message.
class TimeoutGate {
public:
    explicit TimeoutGate(std::string hold_at = k_timeout_entered) : hold_at_(std::move(hold_at)) {}

    void pass(const std::string& message)
    {
        std::unique_lock<std::mutex> lock(mtx_);
        messages_.push_back(message);
        if (message.rfind(hold_at_, 0) != 0 || entered_) {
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
        return changed_.wait_for(lock, std::chrono::seconds(2 * k_time_out_for_session), [this] { return entered_; });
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
    const std::string hold_at_;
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
    TimerThread(KuvTimer& timer, TimeoutGate& gate) : timer_(timer), gate_(gate), thread_([&timer] { timer.run(); }) {}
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

std::ptrdiff_t count_starting(const std::vector<std::string>& messages, const std::string& start)
{
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& message) { return message.rfind(start, 0) == 0; });
}

bool has_message_starting(const std::vector<std::string>& messages, const std::string& start)
{
    return count_starting(messages, start) > 0;
}

// Polls the gate's messages for one starting with `start`, up to twice the
// session's 12 seconds.
bool eventually_logs(TimeoutGate& gate, const std::string& start)
{
    return test::eventually([&] { return has_message_starting(gate.messages(), start); },
                            std::chrono::seconds(2 * k_time_out_for_session));
}

// A record whose answers are synthesised by a speech service that is not
// there: each answer falls back to a default prompt, quickly.
app_data& make_answering_app_data()
{
    app_data& data = test::make_app_data();
    data.voice_ser_ = std::make_shared<voiceServer>();
    return data;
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
    EXPECT_EQ(data.dialog_.dialog_id(), "second");
    EXPECT_FALSE(has_message_starting(messages, "wakeup_timeout_cb TIMEOUT"));
    EXPECT_FALSE(has_message_starting(messages, "play_audio Enter")) << "a default prompt was played";
}

// The time-out expired and waits for the session lock while the answer
// plays; once the answer has begun, the time-out has nothing left to end.
TEST(SessionTimeout, AnExpiredWaitThatRunsAfterTheAnswerBeganPlaysNothing)
{
    app_data& data = make_answering_app_data();
    TimeoutGate gate;
    test::hook_daemon_messages([&gate](const std::string& message) { gate.pass(message); });
    TimerThread timer_thread(*data.tts_timer_, gate);

    wakeup_cb(nullptr, "d1", "小酷小酷", 0.9F, 0, 90.0F, 0);
    ASSERT_TRUE(gate.wait_entered()) << "the session never timed out";
    net_event_cb("d1", MERVANI_SEMANTICS, 0, k_chat_result);
    timer_thread.finish();

    const std::vector<std::string> messages = gate.messages();
    EXPECT_FALSE(has_message_starting(messages, "wakeup_timeout_cb TIMEOUT"));
    EXPECT_EQ(count_starting(messages, "play_audio Enter"), 1) << "a default prompt followed the answer";
    EXPECT_TRUE(has_message_starting(messages, "play_audio Enter. tts_text: 你好"));
}

// The result of d1 is accepted, then a wake-up for d2 takes the session lock
// before the interpreter does.
TEST(SessionTimeout, AnAnswerOvertakenByANewerWakeUpIsDroppedAndTheNewerSessionStillTimesOut)
{
    app_data& data = make_answering_app_data();
    TimeoutGate gate("semantics_parser semantics=");
    test::hook_daemon_messages([&gate](const std::string& message) { gate.pass(message); });
    TimerThread timer_thread(*data.tts_timer_, gate);

    wakeup_cb(nullptr, "d1", "小酷小酷", 0.9F, 0, 90.0F, 0);
    std::thread answer([] { net_event_cb("d1", MERVANI_SEMANTICS, 0, k_chat_result); });
    ASSERT_TRUE(gate.wait_entered()) << "the result never reached the interpreter";
    wakeup_cb(nullptr, "d2", "小酷小酷", 0.9F, 0, 45.0F, 0);
    gate.release();
    answer.join();

    EXPECT_TRUE(has_message_starting(gate.messages(), "tts playing canceled due to old ivw"));
    EXPECT_FALSE(has_message_starting(gate.messages(), "play_audio Enter")) << "d1's answer was played";
    EXPECT_TRUE(eventually_logs(gate, "wakeup_timeout_cb TIMEOUT")) << "d2's time-out was disarmed";
    timer_thread.finish();
    EXPECT_EQ(data.dialog_.dialog_id(), k_no_dialog);
}

// Shut-down posts the dimmed ring after end_dialogs(); a wake-up or a result
// that comes later must not post over it.
TEST(ShutDown, NoDialogPostsOnceShutDownHasBegun)
{
    app_data& data = make_answering_app_data();
    wakeup_cb(nullptr, "d1", "小酷小酷", 0.9F, 0, 90.0F, 0);
    data.end_dialogs();

    const auto messages = test::debug_messages_of([] {
        wakeup_cb(nullptr, "d2", "小酷小酷", 0.9F, 0, 45.0F, 0);
        net_event_cb("d1", MERVANI_SEMANTICS, 0, k_chat_result);
    });
    EXPECT_TRUE(has_message_starting(messages, "wakeup_cb ignored: shutting down"));
    EXPECT_FALSE(has_message_starting(messages, "notify_service_")) << "a dialog posted after shut-down began";
    EXPECT_EQ(data.dialog_.dialog_id(), "d1");
}

}  // namespace
}  // namespace kuv
