// A crash trace whose addr2line never answers: the watchdog ends the crashed
// process, and the hung addr2line must end with it. And what a thread's
// alternate stack costs before any crash. The process crashes in a
// user and mount namespace of its own, where a script that waits for ever
// stands at /usr/bin/addr2line, the path the trace runs.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parlomat/base/crash_handler.h"
#include "tests/support/in_process/daemon_record.h"

namespace kuv {
namespace {

constexpr const char* k_addr2line = "/usr/bin/addr2line";
constexpr int k_no_namespace = 3;
constexpr int k_no_mount = 4;

// Processes whose command line holds `program`, as an interpreter's does
// when it runs a script of that name.
std::vector<pid_t> processes_running(const std::string& program)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (test::read_file(entry.path() / "cmdline").find(program) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// In a forked child. Exits with k_no_namespace or k_no_mount when the
// namespace cannot be set up.
[[noreturn]] void crash_where_addr2line_hangs(const std::string& hung_program)
{
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        _exit(k_no_namespace);
    }
    if (mount(hung_program.c_str(), k_addr2line, nullptr, MS_BIND, nullptr) != 0) {
        _exit(k_no_mount);
    }
    if (install_crash_handler().failed()) {
        _exit(1);
    }
    raise(SIGSEGV);
    _exit(0);
}

TEST(CrashHandler, AnAddr2lineThatHangsEndsWithTheCrashedProcess)
{
    if (test::k_sanitizer_build) {
        GTEST_SKIP() << "the sanitizer's runtime takes part in the crash";
    }
    const std::string dir = test::make_temp_dir("/tmp/crash-trace-");
    const std::string never_written = dir + "/never-written";
    ASSERT_EQ(mkfifo(never_written.c_str(), 0600), 0);
    const std::string hung_program = dir + "/addr2line";
    test::write_file(hung_program, "#!/bin/sh\nread -r line <" + never_written + "\n");
    ASSERT_EQ(chmod(hung_program.c_str(), 0755), 0);

    const pid_t crashed = fork();
    ASSERT_GE(crashed, 0);
    if (crashed == 0) {
        crash_where_addr2line_hangs(hung_program);
    }
    int status = 0;
    pid_t ended = 0;
    ASSERT_TRUE(test::eventually([&] {
        ended = waitpid(crashed, &status, WNOHANG);
        return ended != 0 || !processes_running(k_addr2line).empty();
    }));
    if (ended == crashed && WIFEXITED(status)) {
        GTEST_SKIP() << "no user and mount namespace for the crashed process (status " << WEXITSTATUS(status) << ")";
    }
    ASSERT_EQ(ended, 0) << "the crashed process ended before its trace ran addr2line";

    // The trace's watchdog ends the process.
    ASSERT_EQ(waitpid(crashed, &status, 0), crashed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_TRUE(test::eventually([] { return processes_running(k_addr2line).empty(); }))
        << "addr2line outlived the crashed process";
    for (const pid_t left : processes_running(k_addr2line)) {
        kill(left, SIGKILL);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kuv

namespace kuv {
namespace {

// The mapping of /proc/self/maps that holds `address`: its permissions.
std::string permissions_at(const void* address)
{
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    std::istringstream maps(test::read_file("/proc/self/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        char dash = 0;
        std::string permissions;
        std::istringstream fields(line);
        fields >> std::hex >> from >> dash >> to >> permissions;
        if (from <= wanted && wanted < to) {
            return permissions;
        }
    }
    return "";
}

// A thread's alternate stack costs no memory until a crash uses it, and a
// handler that overruns it faults on the guard page below it rather than
// writing over other memory.
TEST(CrashHandler, AThreadsAlternateStackIsUnbackedUntilUsedWithAGuardPageBelow)
{
    if (test::k_sanitizer_build) {
        GTEST_SKIP() << "the sanitizer's runtime gives each thread an alternate stack of its own";
    }
    stack_t stack{};
    std::vector<unsigned char> resident;
    int residency = -1;
    std::thread([&] {
        ensure_thread_alternate_stack();
        if (sigaltstack(nullptr, &stack) != 0) {
            return;
        }
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        resident.resize((stack.ss_size + page - 1) / page);
        residency = mincore(stack.ss_sp, stack.ss_size, resident.data());
    }).join();
    ASSERT_EQ(residency, 0) << std::strerror(errno);
    EXPECT_GE(stack.ss_size, std::size_t{256} * 1024);
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char page) { return page & 1; }), 0)
        << "pages of the untouched stack are backed";
    // Switched off and unmapped with the thread: look at a live one instead.
    std::promise<void> done;
    std::promise<std::string> guard;
    std::thread looker([&] {
        ensure_thread_alternate_stack();
        stack_t own{};
        sigaltstack(nullptr, &own);
        guard.set_value(permissions_at(static_cast<char*>(own.ss_sp) - 1) + " " + permissions_at(own.ss_sp));
        done.get_future().wait();
    });
    const std::string permissions = guard.get_future().get();
    done.set_value();
    looker.join();
    EXPECT_EQ(permissions, "---p rw-p") << "the guard page below the stack, then the stack";
}

}  // namespace
}  // namespace kuv
