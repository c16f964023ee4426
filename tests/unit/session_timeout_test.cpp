// The session time-out and the semantic result against a newer wake-up and
// against each other: a wait that had already expired when a newer wake-up or
// the answer took over still has its handler run with success, after them.
// The handler is run as the timer thread runs an expired wait, on a thread of
// its own with the session its wake-up armed it for, rather than 12 s later.
// One thread is held at a message it writes before it takes the session lock,
// so the other gets in between every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "KuvTimer.h"
#include "parlomat/engine/cloud_events.h"
#include "parlomat/engine/wakeup.h"
#include "parlomat/speech/voice_server.h"
#include "parlomat/state/app_data.h"
#include "tests/support/daemon_lines.h"
#include "tests/support/in_process/daemon_log.h"
#include "tests/support/in_process/daemon_record.h"

namespace kuv {
namespace {

constexpr const char* k_chat_result = R"({"serviceType":"chat","answer":{"content":"你好"}})";

// Holds the first thread that writes a message starting with `hold_at` there
// until released, and keeps every message.
class TimeoutGate {
public:
    explicit TimeoutGate(std::string hold_at = daemon_lines::k_timeout_entered) : hold_at_(std::move(hold_at)) {}

    bool wait_entered()
    {
        std::unique_lock<std::mutex> lock(mtx_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
    }

    void release()
    {
        const std::lock_guard<std::mutex> lock(mtx_);
        released_ = true;
        changed_.notify_all();
    }

    std::vector<std::string> messages() const { return log_.messages(); }

private:
    void hold(const std::string& message)
    {
        std::unique_lock<std::mutex> lock(mtx_);
        if (message.rfind(hold_at_, 0) != 0 || entered_) {
            return;
        }
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    const std::string hold_at_;
    std::mutex mtx_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
    // Last, so that it goes first: no message reaches the hold once the
    // gate's state is gone.
    const test::DaemonLog log_{[this](const std::string& message) { hold(message); }};
};

// The time-out of `session`, whose wait has expired, run on a thread of its
// own as the timer thread runs it; on the way out the gate opens and the
// handler is waited for.
class ExpiredWait {
public:
    ExpiredWait(std::uint64_t session, TimeoutGate& gate)
        : gate_(gate),
          thread_([session] { end_session_on_timeout(*global_data, boost::system::error_code(), session); })
    {}
    ExpiredWait(const ExpiredWait&) = delete;
    ExpiredWait& operator=(const ExpiredWait&) = delete;
    ~ExpiredWait() { finish(); }

    void finish()
    {
        if (!thread_.joinable()) {
            return;
        }
        gate_.release();
        thread_.join();
    }

private:
    TimeoutGate& gate_;
    std::thread thread_;
};

// The session a wake-up has just opened, which its time-out is armed for.
std::uint64_t current_session(const app_data& data)
{
    return data.dialog_.session();
}

std::ptrdiff_t count_starting(const std::vector<std::string>& messages, const std::string& start)
{
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& message) { return message.rfind(start, 0) == 0; });
}

bool has_message_starting(const std::vector<std::string>& messages, const std::string& start)
{
    return count_starting(messages, start) > 0;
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

    wakeup_cb(nullptr, "first", "小酷小酷", 0.9F, 0, 90.0F, 0);
    ExpiredWait first_timeout(current_session(data), gate);
    ASSERT_TRUE(gate.wait_entered()) << "the first session's time-out never ran";
    wakeup_cb(nullptr, "second", "小酷小酷", 0.9F, 0, 45.0F, 0);
    first_timeout.finish();

    const std::vector<std::string> messages = gate.messages();
    EXPECT_EQ(data.dialog_.dialog_id(), "second");
    EXPECT_TRUE(has_message_starting(messages, daemon_lines::k_earlier_timeout_ignored));
    EXPECT_FALSE(has_message_starting(messages, daemon_lines::k_session_timed_out));
    EXPECT_FALSE(has_message_starting(messages, daemon_lines::k_speaking)) << "a default prompt was played";
}

// The time-out expired and waits for the session lock while the answer
// plays; once the answer has begun, the time-out has nothing left to end.
TEST(SessionTimeout, AnExpiredWaitThatRunsAfterTheAnswerBeganPlaysNothing)
{
    app_data& data = make_answering_app_data();
    TimeoutGate gate;

    wakeup_cb(nullptr, "d1", "小酷小酷", 0.9F, 0, 90.0F, 0);
    ExpiredWait timeout(current_session(data), gate);
    ASSERT_TRUE(gate.wait_entered()) << "the session's time-out never ran";
    net_event_cb("d1", MERVANI_SEMANTICS, 0, k_chat_result);
    timeout.finish();

    const std::vector<std::string> messages = gate.messages();
    EXPECT_FALSE(has_message_starting(messages, daemon_lines::k_session_timed_out));
    EXPECT_EQ(count_starting(messages, daemon_lines::k_speaking), 1) << "a default prompt followed the answer";
    EXPECT_TRUE(has_message_starting(messages, daemon_lines::k_speaking + "你好"));
}

// The result of d1 is accepted, then a wake-up for d2 takes the session lock
// before the interpreter does. The dropped answer leaves d2's time-out armed,
// and that time-out still ends d2.
TEST(SessionTimeout, AnAnswerOvertakenByANewerWakeUpIsDroppedAndTheNewerSessionStillTimesOut)
{
    app_data& data = make_answering_app_data();
    TimeoutGate gate(daemon_lines::k_semantics_message);

    wakeup_cb(nullptr, "d1", "小酷小酷", 0.9F, 0, 90.0F, 0);
    std::thread answer([] { net_event_cb("d1", MERVANI_SEMANTICS, 0, k_chat_result); });
    const bool entered = gate.wait_entered();
    if (entered) {
        wakeup_cb(nullptr, "d2", "小酷小酷", 0.9F, 0, 45.0F, 0);
    }
    gate.release();
    answer.join();
    ASSERT_TRUE(entered) << "the result never reached the interpreter";

    EXPECT_TRUE(has_message_starting(gate.messages(), daemon_lines::k_old_dialog_dropped));
    EXPECT_FALSE(has_message_starting(gate.messages(), daemon_lines::k_speaking)) << "d1's answer was played";
    EXPECT_TRUE(data.tts_timer_->is_timer_on()) << "d2's time-out was disarmed";
    end_session_on_timeout(data, boost::system::error_code(), current_session(data));
    EXPECT_TRUE(has_message_starting(gate.messages(), daemon_lines::k_session_timed_out))
        << "d2's time-out did not end it";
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
    EXPECT_TRUE(has_message_starting(messages, daemon_lines::k_wakeup_in_shutdown));
    EXPECT_FALSE(has_message_starting(messages, "notify_service_")) << "a dialog posted after shut-down began";
    EXPECT_EQ(data.dialog_.dialog_id(), "d1");
}

}  // namespace
}  // namespace kuv
