// The engine's cloud event and network status callbacks.
#pragma once

#include "kuv_sdk.h"

namespace kuv {

void net_event_cb(const char* id, int type, int rc, const char* msg);
void net_status_cb(networkStatusCode code, const char* msg);

}  // namespace kuv
