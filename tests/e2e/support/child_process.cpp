/*
 * Spawns one program per object and follows it until its exit status has been collected. Waiting
 * goes through reap(), the one place that calls waitpid: running() polls it without blocking,
 * wait_for() and send_signal() rely on running(), and the destructor kills and then blocks in it.
 * exit_status_ is the shared state: once it is set, this class neither waits for nor signals the
 * pid again, since the kernel may have given the number to another process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kuv::e2e {
namespace {

constexpr std::chrono::milliseconds k_poll_interval{10};

int exit_status_of(int wait_status)
{
    // A child ended by SIGKILL (9) gives 137. WEXITSTATUS has a meaning only when no signal ended
    // the child.
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }

    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_path)
{
    SpawnSetup setup;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&setup.attributes_, &none);
    posix_spawnattr_setsigdefault(&setup.attributes_, &defaults);
    // The mask and the default set are ignored without these flags. A signal ignored by the parent
    // would otherwise stay ignored across exec.
    posix_spawnattr_setflags(&setup.attributes_,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!output_path.empty()) {
        posix_spawn_file_actions_addopen(&setup.actions_, STDOUT_FILENO, output_path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // File actions run in the order they were added, so standard output is already the file
        // when standard error is made a copy of it.
        posix_spawn_file_actions_adddup2(&setup.actions_, STDOUT_FILENO, STDERR_FILENO);
    }

    std::vector<char*> arguments;
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const int error =
        posix_spawn(&pid_, arguments[0], &setup.actions_, &setup.attributes_, arguments.data(), environ);
    // posix_spawn returns its error number instead of setting errno.
    if (error != 0)
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess()
{
    // running() collects a child that has already ended, so the signal cannot reach a reused pid.
    if (running()) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
}

bool ChildProcess::reap(int options)
{
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(pid_, &status, options);
    } while (result < 0 && errno == EINTR);
    // With WNOHANG, 0 means the child has not ended yet.
    if (result != pid_)
        return false;
    exit_status_ = exit_status_of(status);
    return true;
}

bool ChildProcess::running()
{
    return !exit_status_ && !reap(WNOHANG);
}

void ChildProcess::send_signal(int signal)
{
    if (running())
        ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is polled before the clock is read, so a zero timeout still reports one that has
    // ended.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(k_poll_interval);
    }
    return exit_status_;
}

void run_helper(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    ChildProcess helper(argv, "");
    const auto status = helper.wait_for(timeout);
    if (!status)
        throw std::runtime_error(argv.front() + " did not finish in time");
    if (*status != 0)
        throw std::runtime_error(argv.front() + " failed with status " + std::to_string(*status));
}

}  // namespace kuv::e2e
