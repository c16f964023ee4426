/*
 * Ends a hold of the session lock: unlocks first, then sends the recorded status.
 */
#include "parlomat/session_lock.h"

#include "parlomat/supervision.h"

namespace kuv {

SessionLock::~SessionLock()
{
    mutex_.unlock();
    send_recorded_status();
}

}  // namespace kuv
