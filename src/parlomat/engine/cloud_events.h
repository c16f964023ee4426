// The engine's cloud event and network status callbacks.
#pragma once

#include "kuv_sdk.h"
#include "parlomat/base/thread_annotations.h"
#include "parlomat/state/app_data.h"

namespace kuv {

void net_event_cb(const char* id, int type, int rc, const char* msg) EXCLUDES(session_role);
void net_status_cb(networkStatusCode code, const char* msg);

}  // namespace kuv
