// Telling the service manager how the daemon is: readiness, the speaker's
// state for `systemctl status`, the start of the shut-down, the watchdog's
// pings and a stall. Without $NOTIFY_SOCKET (no systemd, the simulated
// speaker) every call does nothing.
//
// Nothing here ever waits for the manager: a message that its full queue
// cannot take is dropped. Nothing is sent under the session lock either:
// under it the state is only recorded, and SessionLock sends it on release.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "parlomat/base/thread_annotations.h"
#include "parlomat/state/session_lock.h"

namespace kuv {

// Main thread, at start-up, before any other thread exists; the other calls
// may come from any thread afterwards. A socket that cannot be made is
// logged and leaves the daemon unsupervised.
void open_supervision();

void tell_ready() EXCLUDES(session_role);
void tell_stopping() EXCLUDES(session_role);
void tell_watchdog_ping() EXCLUDES(session_role);
// `what` stalled: the manager is asked for its watchdog action at once
// (WATCHDOG=trigger), with `what` as the last status it logs, instead of
// waiting out a whole interval without pings.
void tell_watchdog_stall(std::string_view what) EXCLUDES(session_role);
// One short line: "idle", "thinking". Control characters from a peer's text
// become '?', so a dialog id cannot add a line of its own.
void tell_status(std::string_view state) EXCLUDES(session_role);
// Under the session lock: the state is recorded and sent by
// send_recorded_status, which SessionLock runs once it has released the lock
// (the session mutex's after-release work). The last state recorded is the last one sent.
void record_status(std::string_view state);
// "listening (dialog <id>, angle <angle>)".
void record_listening(std::string_view dialog_id, int angle);
void send_recorded_status() EXCLUDES(session_role);

// Half the watchdog interval the manager set for this process
// ($WATCHDOG_USEC, for this pid when $WATCHDOG_PID is set): how often to
// ping, at most k_longest_ping_period. Nothing when the manager wants no
// pings or the interval is not a number of microseconds.
std::optional<std::chrono::microseconds> watchdog_ping_period();
// Pinging more often than asked is harmless; a period this long or shorter
// keeps every deadline computed from it far from the clock's end.
constexpr std::chrono::hours k_longest_ping_period{1};

}  // namespace kuv
