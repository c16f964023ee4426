// offline_cue: while the engine's cloud connection is down, a wake-up plays
// the resource offline.mp3 in place of an acknowledgement, and a session that
// times out plays it in place of a default prompt, so that the user learns
// why no answer comes. The ring still shows its listening display: the
// engine may get through all the same.
#pragma once

#include <string>

#include "kuv_sdk.h"
#include "parlomat/base/thread_annotations.h"
#include "parlomat/state/session_lock.h"

namespace kuv {

struct app_data;

constexpr const char* k_offline_prompt = "/offline.mp3";

// From net_status_cb, on any engine thread, without the session lock:
// RECONNECTING, CLOSED and SHUTDOWN mark the cloud down, CONNECTED and
// RECOVERED up; other codes change nothing. With the setting on, a change is
// told to the service manager as the status "offline" or "online".
void note_network_status(app_data& data, networkStatusCode code) EXCLUDES(session_role);

// Under the session lock: the offline prompt's path while the setting is on
// and the cloud is down, empty otherwise and when the file is missing; a
// missing file is logged under `caller`.
std::string offline_prompt_if_down(const app_data& data, const char* caller);

}  // namespace kuv
