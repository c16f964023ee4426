// Wake-up handling: opens a dialog and its listening session.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/system/error_code.hpp>

#include "parlomat/base/thread_annotations.h"
#include "parlomat/state/app_data.h"

namespace kuv {

int wakeup_cb(void* usr_data_wk, const char* dialog_id, const char* key_word, float score, int wakeup_result,
              float angle, int usr_set) EXCLUDES(session_role);
// The ring's listening direction for the engine's angle: NaN gives 0 and
// anything else is clamped to the int range, so every float has a value.
int led_angle(float angle);
// The session time-out, on the timer thread: the handler that wakeup_cb
// arms, bound to the session it opened (`armed_for`; the current one when
// none is given). A wait that had already expired when a newer wake-up or
// the session's answer took over still runs with success; it then finds
// its session gone and does nothing. Marked as the timer thread's work
// (app_data::timer_work_) from its start to its return.
void end_session_on_timeout(app_data& data, const boost::system::error_code& error,
                            std::optional<std::uint64_t> armed_for) EXCLUDES(session_role);
// Session time-out handler of the current session, on the timer thread.
// Kept for its interface and never called: wakeup_cb arms the timer with a
// handler bound to the session it opened, so that a late time-out of an
// earlier session is ignored. Acts on global_data.
void wakeup_timeout_cb(const boost::system::error_code& error) EXCLUDES(session_role);
// Tells the engine to end its listening session.
void set_unwk_state();
// set_unwk_state for a dialog, unless shut-down has begun. Called without the
// session lock: the engine may call back from inside set_unwakeup_status,
// on the calling thread or on one of its own while it holds a lock that the
// call waits for, and every callback takes the session lock.
void end_engine_listening(app_data& data) EXCLUDES(session_role);

}  // namespace kuv
