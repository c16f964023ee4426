// Telling the service manager how the daemon is: readiness, the speaker's
// state for `systemctl status`, the start of the shut-down and the watchdog's
// pings. Without $NOTIFY_SOCKET (no systemd, the simulated speaker) every
// call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kuv {

// Main thread, at start-up, before any other thread exists; the other calls
// may come from any thread afterwards. A socket that cannot be made is
// logged and leaves the daemon unsupervised.
void open_supervision();

void tell_ready();
void tell_stopping();
void tell_watchdog_ping();
// One short line: "idle", "thinking". Control characters from a peer's text
// become '?', so a dialog id cannot add a line of its own.
void tell_status(std::string_view state);
// "listening (dialog <id>, angle <angle>)".
void tell_listening(std::string_view dialog_id, int angle);

// Half the watchdog interval the manager set for this process
// ($WATCHDOG_USEC, for this pid when $WATCHDOG_PID is set): how often to
// ping. Nothing when the manager wants no pings.
std::optional<std::chrono::microseconds> watchdog_ping_period();

}  // namespace kuv
