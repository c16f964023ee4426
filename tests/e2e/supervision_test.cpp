// The daemon under a service manager played by the test: its readiness, the
// status line through a dialog, the watchdog's pings and the stop; then a
// thread stopped alone with ptrace, as a hang would stop it, ends the pings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/dialog_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/notify_listener.h"

namespace kuv::e2e {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

// Pings every second.
constexpr auto k_watchdog_interval = 2s;
constexpr auto k_ping_period = k_watchdog_interval / 2;
// The daemon's bound on a probe of its timer thread, and room for a loaded
// machine.
constexpr auto k_stall_noticed = 20s + 40s;

const char* const k_ping = "WATCHDOG=1";

SpeakerOptions supervised(const test::NotifyListener& manager)
{
    SpeakerOptions options;
    options.notify_socket = manager.address();
    // An engine slow to start: READY=1 must wait for it.
    options.engine_files = {{"start_service.delay_ms", "1500"}};
    options.daemon_environment = {
        {"WATCHDOG_USEC",
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(k_watchdog_interval).count())}};
    return options;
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
    SimSpeaker speaker_{supervised(manager_)};
};

TEST_F(Supervised, ReadyAfterStartStatusThroughADialogPingsAndStopping)
{
    speaker_.start();
    const auto start = manager_.until("READY=1");
    ASSERT_TRUE(start) << speaker_.diagnostics();
    EXPECT_TRUE(lines_in_order(speaker_.daemon_lines(), {"start service!"})) << "READY=1 came before the engine ran";
    EXPECT_EQ(statuses_in(*start), Messages{"STATUS=starting"});

    const auto ready = manager_.until(k_ping);
    ASSERT_TRUE(ready) << "no ping once ready\n" << speaker_.diagnostics();
    EXPECT_EQ(statuses_in(*ready), Messages{"STATUS=idle"});
    ASSERT_TRUE(speaker_.wait_for(&SimSpeaker::led_journal, [](const LedJournalEntry& entry) {
        return entry.type == k_led_mode && entry.value == k_led_dimmed;
    }));
    speaker_.say({wakeup_line("d7"), event_line("d7", "VAD VAD_END"),
                  semantics_line("d7", R"({"serviceType":"chat","answer":{"content":"在呢"}})")});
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

TEST_F(Supervised, TimerThreadStoppedAloneEndsThePings)
{
    speaker_.start();
    ASSERT_TRUE(manager_.until("READY=1")) << speaker_.diagnostics();
    ASSERT_TRUE(manager_.until(k_ping)) << speaker_.diagnostics();
    const auto pid = speaker_.daemon_pid();
    ASSERT_TRUE(pid) << speaker_.diagnostics();
    // The timer thread stopped alone, as a hang would stop it, while the
    // program runs.
    test::ChildProcess stall({build_setting(PARLOMAT_SIM_DIR, "stall_thread"), std::to_string(*pid), "parlomat-timer"},
                             test::piped_output());
    ASSERT_TRUE(starts_with(stall.read_line(), "stopped thread ")) << speaker_.diagnostics();
    // The pings go on up to the probe's bound, then end: a silence of
    // several periods comes within the deadline.
    const auto deadline = std::chrono::steady_clock::now() + k_stall_noticed;
    bool silent = false;
    while (!silent && std::chrono::steady_clock::now() < deadline) {
        silent = !manager_.next(std::chrono::duration_cast<std::chrono::milliseconds>(4 * k_ping_period));
    }
    EXPECT_TRUE(silent) << "the pings went on with the timer thread stopped\n" << speaker_.diagnostics();
    EXPECT_TRUE(eventually([&] { return daemon_said(speaker_, "timer thread not running its handlers"); }))
        << "no line names the stalled thread\n"
        << speaker_.diagnostics();
}

}  // namespace
}  // namespace kuv::e2e
