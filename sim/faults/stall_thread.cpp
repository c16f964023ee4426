// Stops one thread of a running process, the others running on, as a hang in
// a system call or a lock would stop it: the supervision's tests and the
// board's hang check use it to show that the watchdog notices.
//
//   stall_thread PID THREAD_NAME
//
// The thread stays stopped until this program ends (the kernel then lets it
// go on) or the process is gone. "stopped thread TID" on standard output says
// that the stall has begun.
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

std::optional<pid_t> thread_named(const std::string& pid, const std::string& name)
{
    std::error_code gone;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", gone)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) {
            return static_cast<pid_t>(std::stol(task.path().filename()));
        }
    }
    return std::nullopt;
}

int fail(const char* step)
{
    std::fprintf(stderr, "stall_thread: %s: %s\n", step, std::strerror(errno));
    return 1;
}

// A seized thread stops on PTRACE_INTERRUPT alone; a plain SIGSTOP would stop
// the whole process.
int stop_thread(pid_t tid)
{
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        return fail("PTRACE_SEIZE");
    }
    if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
        return fail("PTRACE_INTERRUPT");
    }
    int status = 0;
    if (::waitpid(tid, &status, __WALL) != tid) {
        return fail("waitpid");
    }
    return 0;
}

// The stopped thread reports nothing more until it dies with its process;
// any other stop leaves it stopped too.
void hold_until_gone(pid_t tid)
{
    for (;;) {
        int status = 0;
        const pid_t waited = ::waitpid(tid, &status, __WALL);
        if (waited == -1 && errno != EINTR) {
            return;
        }
        if (waited == tid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: stall_thread PID THREAD_NAME\n");
        return 2;
    }
    const auto tid = thread_named(argv[1], argv[2]);
    if (!tid) {
        std::fprintf(stderr, "stall_thread: process %s has no thread named %s\n", argv[1], argv[2]);
        return 1;
    }
    if (stop_thread(*tid) != 0) {
        return 1;
    }
    std::printf("stopped thread %d\n", *tid);
    std::fflush(stdout);
    hold_until_gone(*tid);
    return 0;
}
