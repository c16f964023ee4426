#include "parlomat/supervision.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>

#include "parlomat/daemon_logger.h"
#include "parlomat/log_text.h"
#include "posix/notify_socket.h"

namespace kuv {
namespace {

// Set once by open_supervision on the main thread before any other thread
// exists; only read afterwards.
NotifySocket service_manager;
// The first failed send is logged; a manager that went away would otherwise
// fill the log with one line per state.
std::atomic<bool> send_failure_logged{false};

void tell_manager(std::string_view message)
{
    if (!service_manager.send(message) && !send_failure_logged.exchange(true)) {
        logger()->debug("{} sendto the service manager failed: {}", __func__, std::generic_category().message(errno));
    }
}

// $WATCHDOG_PID, when set, names the process the pings are asked of: a
// child that inherited the variables is not it.
bool watchdog_meant_for_this_process()
{
    const char* pid = std::getenv("WATCHDOG_PID");
    return pid == nullptr || std::strtol(pid, nullptr, 10) == ::getpid();
}

}  // namespace

void open_supervision()
{
    const char* address = std::getenv("NOTIFY_SOCKET");
    service_manager = NotifySocket(address);
    if (service_manager.failed()) {
        logger()->debug("{} notify socket {} unusable: {}", __func__, bounded_for_log(address),
                        std::generic_category().message(errno));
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

void tell_status(std::string_view state)
{
    // Without a service manager the wake-up path builds no status line.
    if (!service_manager.active()) {
        return;
    }
    tell_manager("STATUS=" + without_control_characters(std::string(state)));
}

void tell_listening(std::string_view dialog_id, int angle)
{
    if (!service_manager.active()) {
        return;
    }
    tell_status("listening (dialog " + bounded_for_log(dialog_id) + ", angle " + std::to_string(angle) + ")");
}

std::optional<std::chrono::microseconds> watchdog_ping_period()
{
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr || !watchdog_meant_for_this_process()) {
        return std::nullopt;
    }
    const long long interval = std::strtoll(usec, nullptr, 10);
    if (interval <= 1) {
        return std::nullopt;
    }
    return std::chrono::microseconds(interval / 2);
}

}  // namespace kuv
