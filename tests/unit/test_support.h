// Shared set-up for unit tests: a fresh app_data record in global_data, with
// the poll to a deadline (eventually.h) and files (files.h) at hand. CTest
// runs each test in a process of its own inside the device sandbox, and the
// whole binary once more in one process: the daemon's state lives in the
// record (channels, key thread stop, published files' reports), so a fresh
// record starts a test clean either way.
#pragma once

#include <memory>
#include <string>

#include "KuvTimer.h"
#include "parlomat/app_data.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace kuv::test {

// The sanitizers' runtimes act on their own where a few tests provoke the
// process: they report a stack overflow themselves, and they need free
// descriptors to start a thread.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitizer_build = true;
#else
constexpr bool k_sanitizer_build = false;
#endif

// A record as start-up leaves it, with both service channels unusable until
// a test points them at segments of its own.
inline app_data& make_app_data(const std::string& resource_path = "/res")
{
    global_data = std::make_shared<app_data>();
    app_data& data = *global_data;
    data.resource_path_ = resource_path;
    data.tts_file_path_ = k_tts_file_path;
    data.shm_id_mediaplayer_ = -1;
    data.shm_id_ledctrl_ = -1;
    data.service_pid_mediaplayer_ = -1;
    data.service_pid_ledctrl_ = -1;
    data.tts_timer_ = std::make_shared<KuvTimer>();
    return data;
}

}  // namespace kuv::test
