// Shared set-up for unit tests: a fresh app_data record in global_data, with
// the poll to a deadline (eventually.h) and files (files.h) at hand. CTest
// runs each test in a process of its own inside the device sandbox, and the
// whole binary once more in one process: the daemon's state lives in the
// record (channels, key thread stop, published files' reports), so a fresh
// record starts a test clean either way.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "KuvTimer.h"
#include "parlomat/state/app_data.h"
#include "parlomat/supervision/supervision.h"
#include "posix/sanitizer_build.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace kuv::test {

// The sanitizers' runtimes act on their own where a few tests provoke the
// process: they report a stack overflow themselves, and they need free
// descriptors to start a thread or, for UBSan's check of a virtual call, to
// probe the object's memory through a pipe (with none left it reports every
// such call as made on a wrong type).
#if defined(KUV_ADDRESS_SANITIZER) || defined(KUV_THREAD_SANITIZER)
constexpr bool k_sanitizer_build = true;
#else
constexpr bool k_sanitizer_build = false;
#endif

// Why a test that leaves no descriptor while the daemon logs skips there.
constexpr const char* k_sanitizer_needs_descriptors =
    "the sanitizer's runtime needs free descriptors of its own to check the log's formatting";

// Runs `action` with `spare` descriptors left to open, the limit restored
// after.
template <typename Action>
void with_descriptors_left(int spare, Action&& action)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(STDERR_FILENO);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit few = saved;
    few.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    action();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// A record as start-up leaves it, with both service channels unusable until
// a test points them at segments of its own.
inline app_data& make_app_data(const std::string& resource_path = "/res")
{
    global_data = std::make_shared<app_data>();
    app_data& data = *global_data;
    data.data_mtx_.set_after_release(send_recorded_status);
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
