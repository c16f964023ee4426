// A user and mount namespace of a test's own, where it may mount a small
// filesystem, or remount a folder read-only, without touching anyone else's.
// Header-only: it reports through GoogleTest, which only the tests link.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace kuv::test {

namespace private_mounts_detail {

constexpr int k_no_namespace = 77;

inline std::string map_of(unsigned id)
{
    return std::to_string(id) + " " + std::to_string(id) + " 1";
}

inline bool write_proc_file(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return written;
}

}  // namespace private_mounts_detail

// Runs `body` in a forked child with a user and mount namespace of its own
// (the test's user and group mapped to themselves, every mount private), so
// that what it mounts goes with it; the child's expectations decide its exit
// status. Skips the test when there is no such namespace.
inline void in_private_mounts(const std::function<void()>& body)
{
    namespace detail = private_mounts_detail;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool mapped = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                            detail::write_proc_file("/proc/self/setgroups", "deny") &&
                            detail::write_proc_file("/proc/self/uid_map", detail::map_of(uid)) &&
                            detail::write_proc_file("/proc/self/gid_map", detail::map_of(gid)) &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!mapped) {
            ::_exit(detail::k_no_namespace);
        }
        // Nothing may unwind into the test runner's copy in this process.
        try {
            body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the child threw: " << error.what();
        }
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == detail::k_no_namespace) {
        GTEST_SKIP() << "no user and mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's expectations failed (its output is above)";
}

}  // namespace kuv::test
