// Which dialog may move on: the dialog whose events are awaited, the
// listening session that may still post, the shut-down that ends them all;
// and the calls into the engine made for dialogs and keys, which shut-down
// waits for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "parlomat/base/mutex.h"
#include "parlomat/state/session_lock.h"

namespace kuv {

constexpr const char* k_no_dialog = "0";

// Not thread-safe: app_data keeps it under the session lock.
class DialogGate {
public:
    // A wake-up opens a dialog and a listening session under a new number;
    // nothing once shut-down has begun.
    std::optional<std::uint64_t> open(std::string dialog_id);
    // Lets through only events of the dialog being waited for, and none once
    // shut-down has begun. An event that closes the dialog (the semantic
    // result) also ends its session, so that the session's time-out, even
    // one already expired, does nothing, and every later event of it is
    // dropped.
    bool accept_event(std::string_view dialog_id, bool closes_dialog);
    // Whether a time-out or an answer of `session` (of whatever is current
    // when none is given) may still post.
    bool may_post(std::optional<std::uint64_t> session) const;
    // The session's time-out: the dialog is over unless the session is gone.
    bool close_on_timeout(std::optional<std::uint64_t> session);
    void begin_shutdown() { shutting_down_ = true; }

    // k_no_dialog while none is awaited.
    const std::string& dialog_id() const { return current_dialog_id_; }
    std::uint64_t session() const { return session_; }

private:
    std::string current_dialog_id_{k_no_dialog};
    // A time-out or an answer that carries an older number belongs to a
    // session that is gone: a newer wake-up took over, or the answer has
    // already begun.
    std::uint64_t session_ = 0;
    bool shutting_down_ = false;
};

// Calls into the engine made without the session lock, for a dialog (the end
// of its listening) or a key (the microphone's mute). A lock of their own,
// held only to count: a mute must reach the engine at once, whatever a
// dialog holds. Thread-safe.
class EngineCalls {
public:
    // Makes `call` unless shut-down has closed the gate: false then, and
    // nothing is called.
    bool make(const std::function<void()>& call) EXCLUDES(session_role, mtx_);
    // No call is made from now on; returns once none is left running, so
    // that none overlaps the engine's stop, and none follows it.
    void close_and_wait() EXCLUDES(session_role, mtx_);

private:
    // The mute's change lock, which is taken before mtx_, names it in its
    // lock order.
    friend struct MuteRing;

    void ended() EXCLUDES(mtx_);

    // A leaf, never taken under the session lock nor held across a call:
    // guards running_ and closed_.
    Mutex mtx_;
    ConditionVariable none_running_;
    int running_ GUARDED_BY(mtx_) = 0;
    bool closed_ GUARDED_BY(mtx_) = false;
};

}  // namespace kuv
