#include "parlomat/supervision/supervision.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/failure.h"
#include "parlomat/base/log_text.h"
#include "parlomat/base/mutex.h"
#include "parlomat/state/app_data.h"
#include "posix/notify_socket.h"

namespace kuv {
namespace {

// Set once by open_supervision on the main thread before any other thread
// exists; only read afterwards.
NotifySocket service_manager;
// Set from the first message the manager did not take to the next one it
// took: one line for each such stretch, however many messages it drops.
std::atomic<bool> dropping{false};

// The state last recorded, and whether it has been sent. The lock is a leaf,
// taken under the session lock by record_status and under the network
// status's lock by tell_status, and held across the (never waiting) send, so that states recorded on two threads reach
// the manager in the order they were recorded.
struct RecordedStatus {
    Mutex mtx ACQUIRED_AFTER(app_data::data_mtx_, app_data::network_status_mtx_);
    std::string state GUARDED_BY(mtx);
    bool sent GUARDED_BY(mtx) = true;
};

RecordedStatus& recorded_status()
{
    static RecordedStatus status;
    return status;
}

void tell_manager(std::string_view message)
{
    if (service_manager.send(message)) {
        if (dropping.exchange(false)) {
            logger()->debug("{} the service manager takes messages again", __func__);
        }
        return;
    }
    const int error = errno;
    if (!dropping.exchange(true)) {
        logger()->debug("{} sendto the service manager failed: {}; messages are dropped until it takes them again",
                        __func__, errno_text(error));
    }
}

// A whole unsigned decimal number, nothing before or after it.
std::optional<std::uint64_t> unsigned_number(const char* text)
{
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view digits(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// The environment is read on the main thread, and nothing in the daemon
// changes it.
const char* environment(const char* name)
{
    return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
}

// $WATCHDOG_PID, when set, names the process the pings are asked of: a
// child that inherited the variables is not it.
bool watchdog_meant_for_this_process()
{
    const char* pid = environment("WATCHDOG_PID");
    return pid == nullptr || unsigned_number(pid) == static_cast<std::uint64_t>(::getpid());
}

}  // namespace

void open_supervision()
{
    const char* address = environment("NOTIFY_SOCKET");
    service_manager = NotifySocket(address);
    if (service_manager.failed()) {
        logger()->debug("{} notify socket {} unusable: {}", __func__, bounded_for_log(address), errno_text(errno));
    }
}

void tell_ready()
{
    tell_manager("READY=1");
}

void tell_stopping()
{
    tell_manager("STOPPING=1");
}

void tell_watchdog_ping()
{
    tell_manager("WATCHDOG=1");
}

void tell_watchdog_stall(std::string_view what)
{
    tell_status(std::string("stalled: ") + std::string(what));
    tell_manager("WATCHDOG=trigger");
}

void tell_status(std::string_view state)
{
    record_status(state);
    send_recorded_status();
}

void record_status(std::string_view state)
{
    // Without a service manager the wake-up path builds no status line.
    if (!service_manager.active()) {
        return;
    }
    RecordedStatus& status = recorded_status();
    const MutexLocker lock(status.mtx);
    status.state = "STATUS=" + without_control_characters(std::string(state));
    status.sent = false;
}

void record_listening(std::string_view dialog_id, int angle)
{
    if (!service_manager.active()) {
        return;
    }
    record_status("listening (dialog " + bounded_for_log(dialog_id) + ", angle " + std::to_string(angle) + ")");
}

void send_recorded_status()
{
    if (!service_manager.active()) {
        return;
    }
    RecordedStatus& status = recorded_status();
    const MutexLocker lock(status.mtx);
    if (status.sent) {
        return;
    }
    tell_manager(status.state);
    status.sent = true;
}

std::optional<std::chrono::microseconds> watchdog_ping_period()
{
    const auto interval = unsigned_number(environment("WATCHDOG_USEC"));
    if (!interval || *interval < 2 || !watchdog_meant_for_this_process()) {
        return std::nullopt;
    }
    const std::uint64_t longest = std::chrono::microseconds(k_longest_ping_period).count();
    return std::chrono::microseconds(std::min(*interval / 2, longest));
}

}  // namespace kuv
