// The application event log: one tab-separated line per dialog milestone,
// appended to k_log_file so the time between milestones can be read later.
#pragma once

#include <string>

#include "parlomat/base/mutex.h"

namespace kuv {

constexpr const char* k_log_file = "/data/log_app.txt";

// Serialises all writes to the event log. A leaf lock: a dropped event is
// logged after its release.
extern Mutex mtx_log;

// Appends "<epoch ms>\t<type>\t<dialogId>\t<append>\n", each control
// character in a field replaced by '?' and the dialog id bounded. Callable
// from any thread. Writes only to a regular file at k_log_file, never through
// a link and never blocking; an event that cannot be written is dropped with
// one debug line.
void log_info(const std::string& dialogId, const std::string& type, const std::string& append) EXCLUDES(mtx_log);

}  // namespace kuv
