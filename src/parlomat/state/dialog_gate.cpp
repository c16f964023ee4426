/*
 * Decides by dialog id and session number what may still post, and counts running engine calls so
 * that shut-down can wait them out.
 */
#include "parlomat/state/dialog_gate.h"

#include <utility>

namespace kuv {

std::optional<std::uint64_t> DialogGate::open(std::string dialog_id)
{
    if (shutting_down_) {
        return std::nullopt;
    }
    current_dialog_id_ = std::move(dialog_id);
    return ++session_;
}

bool DialogGate::accept_event(std::string_view dialog_id, bool closes_dialog)
{
    if (shutting_down_ || current_dialog_id_ != dialog_id) {
        return false;
    }
    if (closes_dialog) {
        current_dialog_id_ = k_no_dialog;
        // With session 3 open this makes it 4, so a time-out still carrying 3 fails may_post.
        ++session_;
    }
    return true;
}

bool DialogGate::may_post(std::optional<std::uint64_t> session) const
{
    return !shutting_down_ && (!session || *session == session_);
}

bool DialogGate::close_on_timeout(std::optional<std::uint64_t> session)
{
    if (!may_post(session)) {
        return false;
    }
    // Only the id is cleared: session_ stays, so may_post still accepts this session's number.
    current_dialog_id_ = k_no_dialog;
    return true;
}

bool EngineCalls::make(const std::function<void()>& call)
{
    {
        const MutexLocker lock(mtx_);
        if (closed_) {
            return false;
        }
        // Counted under the same lock as the closed_ check, so close_and_wait either refuses this
        // call or waits for it.
        ++running_;
    }
    // Counted down however the call ends, or shut-down would wait for ever.
    struct CountedDown {
        EngineCalls& calls;
        ~CountedDown() { calls.ended(); }
    } counted_down{*this};
    call();
    return true;
}

void EngineCalls::ended()
{
    const MutexLocker lock(mtx_);
    --running_;
    none_running_.notify_all();
}

void EngineCalls::close_and_wait()
{
    MutexLocker lock(mtx_);
    closed_ = true;
    // With closed_ already set, running_ can only fall.
    none_running_.wait(lock, [this]() REQUIRES(mtx_) { return running_ == 0; });
}

}  // namespace kuv
