// The daemon under a service manager played by the test: its readiness, the
// status line through a dialog, the watchdog's pings and the stop; then the
// timer thread kept in its session time-out by an engine call that hangs
// ends the pings.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_lines.h"
#include "tests/support/files.h"
#include "tests/support/notify_listener.h"
#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

// Pings every second.
constexpr auto k_watchdog_interval = 2s;
constexpr auto k_ping_period = k_watchdog_interval / 2;
// The session's time-out, the daemon's bound on one handler of its timer
// thread, and room for a loaded machine.
constexpr auto k_stall_noticed = 12s + 2s + 40s;

const char* const k_ping = "WATCHDOG=1";
const char* const k_chat = R"({"serviceType":"chat","answer":{"content":"在呢"}})";

std::string microseconds_of(std::chrono::microseconds interval)
{
    return std::to_string(interval.count());
}

SpeakerOptions supervised(const test::NotifyListener& manager, const std::string& watchdog_usec)
{
    SpeakerOptions options;
    options.notify_socket = manager.address();
    // An engine slow to start: READY=1 must wait for it.
    options.engine_files = {{"start_service.delay_ms", "1500"}};
    options.daemon_environment = {{"WATCHDOG_USEC", watchdog_usec}};
    return options;
}

// The engine's set_unwakeup_status takes far longer than any test.
SpeakerOptions hanging_engine(SpeakerOptions options)
{
    options.engine_files.emplace_back("set_unwakeup_status.delay_ms", "600000");
    return options;
}

std::vector<std::string> dialog_lines(const std::string& id)
{
    return {wakeup_line(id), event_line(id, "VAD VAD_END"), semantics_line(id, k_chat)};
}

long answers_posted(const SimSpeaker& speaker)
{
    const auto lines = speaker.daemon_lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(daemon_lines::k_played) != std::string::npos;
    });
}

// Whether `count` answers have been posted, waiting for them up to the
// speaker's deadline.
bool answered(SimSpeaker& speaker, long count)
{
    return eventually([&] { return answers_posted(speaker) >= count; });
}

Messages statuses_in(const Messages& messages)
{
    Messages statuses;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(statuses),
                 [](const std::string& message) { return starts_with(message, "STATUS="); });
    return statuses;
}

class Supervised : public testing::Test {
protected:
    test::NotifyListener manager_{test::make_temp_dir("/tmp/notify-") + "/notify"};
    SimSpeaker speaker_{supervised(manager_, microseconds_of(k_watchdog_interval))};
};

class HungTimerThread : public testing::Test {
protected:
    // Once the daemon pings, a wake-up that no one answers: its session's
    // time-out, on the timer thread, ends the engine's listening, and that
    // engine call hangs, as a hung engine would keep its caller.
    ::testing::AssertionResult start_then_hang_the_timer_thread()
    {
        speaker_.start();
        if (!manager_.until(k_ping)) {
            return ::testing::AssertionFailure() << "no daemon that pings\n" << speaker_.diagnostics();
        }
        speaker_.say({wakeup_line("h1")});
        return ::testing::AssertionSuccess();
    }

    // What the manager does to a hung daemon, rather than wait out the
    // engine call in a stop.
    void TearDown() override
    {
        if (const auto pid = speaker_.daemon_pid()) {
            ::kill(*pid, SIGKILL);
        }
    }

    test::NotifyListener manager_{test::make_temp_dir("/tmp/notify-") + "/notify"};
    SimSpeaker speaker_{hanging_engine(supervised(manager_, microseconds_of(k_watchdog_interval)))};
};

TEST_F(Supervised, ReadyAfterStartStatusThroughADialogPingsAndStopping)
{
    speaker_.start();
    const auto start = manager_.until("READY=1");
    ASSERT_TRUE(start) << speaker_.diagnostics();
    EXPECT_TRUE(lines_in_order(speaker_.daemon_lines(), {daemon_lines::k_started}))
        << "READY=1 came before the engine ran";
    EXPECT_EQ(statuses_in(*start), Messages{"STATUS=starting"});

    const auto ready = manager_.until(k_ping);
    ASSERT_TRUE(ready) << "no ping once ready\n" << speaker_.diagnostics();
    EXPECT_EQ(statuses_in(*ready), Messages{"STATUS=idle"});
    ASSERT_TRUE(speaker_.wait_for(&SimSpeaker::led_journal, [](const LedJournalEntry& entry) {
        return entry.type == k_led_mode && entry.value == k_led_dimmed;
    }));
    speaker_.say(dialog_lines("d7"));
    const auto dialog = manager_.until("STATUS=speaking");
    ASSERT_TRUE(dialog) << speaker_.diagnostics();
    EXPECT_EQ(statuses_in(*dialog),
              (Messages{"STATUS=listening (dialog d7, angle 90)", "STATUS=thinking", "STATUS=speaking"}));
    EXPECT_TRUE(manager_.until(k_ping)) << "the pings ended with the dialog";

    speaker_.stop(SIGTERM);
    const auto stop = manager_.until("STOPPING=1");
    ASSERT_TRUE(stop) << speaker_.diagnostics();
    EXPECT_EQ(manager_.next(), "STATUS=shutting down");
}

TEST_F(HungTimerThread, EndsThePings)
{
    ASSERT_TRUE(start_then_hang_the_timer_thread());
    // The pings go on up to the session's time-out and the handler's bound,
    // then end: a silence of several periods comes within the deadline.
    const bool silent = test::eventually(
        [&] { return !manager_.next(std::chrono::duration_cast<std::chrono::milliseconds>(4 * k_ping_period)); },
        std::chrono::duration_cast<std::chrono::milliseconds>(k_stall_noticed));
    EXPECT_TRUE(silent) << "the pings went on with the timer thread hung\n" << speaker_.diagnostics();
    EXPECT_TRUE(eventually([&] { return daemon_said(speaker_, "timer thread not running its handlers"); }))
        << "no line names the stalled thread\n"
        << speaker_.diagnostics();
}

// The daemon asks the manager to act at once rather than leave it to wait out
// a whole interval without pings.
TEST_F(HungTimerThread, AsksTheManagerForItsWatchdogActionAtOnce)
{
    ASSERT_TRUE(start_then_hang_the_timer_thread());
    const auto request =
        manager_.until("WATCHDOG=trigger", std::chrono::duration_cast<std::chrono::milliseconds>(k_stall_noticed));
    ASSERT_TRUE(request) << speaker_.diagnostics();
    ASSERT_GE(request->size(), 2U);
    EXPECT_EQ((*request)[request->size() - 2], "STATUS=stalled: timer thread not running its handlers");
    EXPECT_EQ(manager_.next(4 * std::chrono::duration_cast<std::chrono::milliseconds>(k_ping_period)), std::nullopt)
        << "a ping followed the stall";
}

// Back-to-back answers that each hold the session lock for a slow synthesis,
// with keys pressed all along: every thread still moves, so the pings never
// stop.
TEST(SupervisedUnderLoad, SlowDialogsWithKeysPressedThroughoutAreNoStall)
{
    test::NotifyListener manager(test::make_temp_dir("/tmp/notify-") + "/notify");
    SpeakerOptions options = supervised(manager, microseconds_of(4s));
    options.tts_mode = "slow=4000";
    SimSpeaker speaker(options);
    ASSERT_TRUE(start_settled(speaker));
    ASSERT_TRUE(manager.until(k_ping)) << speaker.diagnostics();

    // A muted microphone hears no wake word: each wake-up comes while the
    // microphone is live, the keys are pressed while its answer is made,
    // each mute followed by its unmute.
    long answers = 0;
    for (const std::string id : {"s1", "s2", "s3"}) {
        speaker.say({wakeup_line(id)});
        ASSERT_TRUE(eventually([&] { return daemon_said(speaker, daemon_lines::k_wakeup_message + id + " "); }))
            << speaker.diagnostics();
        speaker.say({event_line(id, "VAD VAD_END"), semantics_line(id, k_chat)});
        ++answers;
        // Keys pressed without a pause until the answer is posted.
        test::eventually_while(
            [&] {
                if (answers_posted(speaker) >= answers) {
                    return true;
                }
                for (const char* key : {"micmute", "volup", "micmute", "voldown"}) {
                    speaker.press_key(key);
                }
                return false;
            },
            [&] { return speaker.running(); }, 30s, 0ms);
    }
    ASSERT_EQ(answers_posted(speaker), 3) << speaker.diagnostics();
    EXPECT_TRUE(manager.until(k_ping)) << "no ping after the dialogs\n" << speaker.diagnostics();
    EXPECT_FALSE(daemon_said(speaker, "watchdog pings stop")) << speaker.diagnostics();
}

// A manager that stops reading its socket: its queue fills with pings. The
// daemon drops what does not fit and goes on: the answer is posted, the
// stop signal taken and the shut-down done in order.
TEST(SupervisedUnderLoad, AManagerThatStopsReadingHoldsNothingUp)
{
    test::NotifyListener manager(test::make_temp_dir("/tmp/notify-") + "/notify");
    // A ping every 10 ms fills the socket's queue at once.
    // Never read: the queue is full from the start.
    SimSpeaker speaker(supervised(manager, microseconds_of(20ms)));
    ASSERT_TRUE(start_settled(speaker));

    speaker.say(dialog_lines("u1"));
    EXPECT_TRUE(answered(speaker, 1)) << speaker.diagnostics();
    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();
    EXPECT_TRUE(daemon_said(speaker, daemon_lines::k_stopped));
    const auto lines = speaker.daemon_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("messages are dropped until it takes them again") != std::string::npos;
                            }),
              1)
        << "one line for the whole stretch of dropped messages";
}

// Intervals that a naive deadline overflows, and values that are no
// interval: the daemon answers and stops in order either way.
class WatchdogInterval : public testing::TestWithParam<const char*> {};

TEST_P(WatchdogInterval, TheDaemonAnswersAndStopsInOrder)
{
    test::NotifyListener manager(test::make_temp_dir("/tmp/notify-") + "/notify");
    SimSpeaker speaker(supervised(manager, GetParam()));
    ASSERT_TRUE(start_settled(speaker));
    speaker.say(dialog_lines("w1"));
    EXPECT_TRUE(answered(speaker, 1)) << speaker.diagnostics();
    EXPECT_EQ(speaker.stop(SIGTERM), 0) << speaker.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Supervision, WatchdogInterval,
                         testing::Values("9223372036854775807", "31557600000000000", "garbage"));

}  // namespace
}  // namespace kuv::e2e
