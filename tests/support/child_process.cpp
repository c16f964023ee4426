/*
 * Starts a program with posix_spawn and follows it until its wait status has been collected. The
 * constructor sets pid_ and, for piped output, keeps the read end in stdout_; running() then polls
 * waitpid through reap(), which stores the status in wait_status_. Signals, waits and the
 * destructor ask running() first, so a pid that has been reaped is not signalled or waited for
 * again. read_line() works apart from this, on the pipe and the bytes left over in pending_.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace kuv::test {
namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

// Ignored signals and the signal mask both survive exec, so both are reset here. The two flags
// make posix_spawn apply the sets; without them it would disregard both.
void start_with_shell_signals(posix_spawnattr_t& attributes)
{
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

std::chrono::milliseconds left_until(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Readable once the process has ended, so a wait wakes at its end rather
// than at the next poll; invalid where the kernel has no pidfd_open.
UniqueFd process_descriptor(pid_t pid)
{
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOutput output, const std::string& program)
{
    SpawnSetup setup;
    start_with_shell_signals(setup.attributes);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Lives until the constructor returns, so the parent's copy of the write end closes after the
    // spawn. Were it kept open, read_line() would never see the end of the output.
    UniqueFd child_end;
    if (output.kind == ChildOutput::piped) {
        std::array<int, 2> ends{};
        // Close-on-exec keeps the original ends out of started programs; the dup2 action gives the
        // child a standard output without that flag.
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
        stdout_ = UniqueFd(ends[0]);
        child_end = UniqueFd(ends[1]);
        posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), STDOUT_FILENO);
    } else if (output.kind == ChildOutput::file) {
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, output.path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
    }

    // These pointers refer into argv, which outlives the spawn call.
    std::vector<char*> arguments;
    for (std::string& argument : argv) {
        arguments.push_back(argument.data());
    }
    arguments.push_back(nullptr);
    const std::string& file = program.empty() ? argv.front() : program;
    // The error number is the return value, not errno. The file is taken as a path; PATH is not
    // searched.
    const int error = ::posix_spawn(&pid_, file.c_str(), &setup.actions, &setup.attributes, arguments.data(), environ);
    if (error != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + file + ": " + std::strerror(error));
    }
}

// The moved-from object is left with pid -1, so its destructor kills nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      wait_status_(std::exchange(other.wait_status_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      pending_(std::move(other.pending_))
{}

ChildProcess::~ChildProcess()
{
    if (running()) {
        ::kill(pid_, SIGKILL);
        // Blocks until the killed child has ended, so no zombie stays behind.
        reap(0);
    }
}

// With WNOHANG, waitpid returns 0 while the child runs, which gives false here; with 0 it blocks
// until the child ends.
bool ChildProcess::reap(int options)
{
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(pid_, &status, options);
    } while (result < 0 && errno == EINTR);
    if (result != pid_) {
        return false;
    }
    wait_status_ = status;
    return true;
}

bool ChildProcess::running()
{
    // The order matters: waitpid with pid -1 would collect any child of the test, and a second
    // call after the status is known could not find this one.
    return pid_ > 0 && !wait_status_ && !reap(WNOHANG);
}

void ChildProcess::send_signal(int signal)
{
    if (running()) {
        ::kill(pid_, signal);
    }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // The child has not been reaped at this point, so its pid still names it when the descriptor
    // is opened.
    const UniqueFd ended = running() ? process_descriptor(pid_) : UniqueFd();
    // The child is checked before the deadline, so even a zero timeout returns the status of one
    // that has already ended.
    while (running()) {
        const auto left = left_until(deadline);
        if (left.count() <= 0) {
            return std::nullopt;
        }
        if (ended.valid()) {
            pollfd readable{ended.get(), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return wait_status_;
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    return wait_for(timeout).value_or(-1);
}

int ChildProcess::stop(int signal, std::chrono::milliseconds timeout)
{
    send_signal(signal);
    return wait(timeout);
}

std::string ChildProcess::read_line(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Bytes are read in chunks that may hold several lines: "ab\ncd" returns "ab" and leaves
        // "cd" pending. An unfinished line stays there for a later call to complete.
        const auto line_end = pending_.find('\n');
        if (line_end != std::string::npos) {
            std::string line = pending_.substr(0, line_end);
            pending_.erase(0, line_end + 1);
            return line;
        }
        const auto left = left_until(deadline);
        if (!stdout_.valid() || left.count() <= 0) {
            return {};
        }
        pollfd readable{stdout_.get(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            // Nothing to read yet, or poll was interrupted; the next round checks the deadline.
            continue;
        }
        std::array<char, 256> chunk{};
        const ssize_t got = ::read(stdout_.get(), chunk.data(), chunk.size());
        if (got <= 0) {
            return {};
        }
        pending_.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

int exit_status_of(int wait_status)
{
    // A child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

void run_helper(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    ChildProcess helper(argv);
    const auto status = helper.wait_for(timeout);
    if (!status) {
        // Leaving by this exception destroys the helper object, which kills the overdue program.
        throw std::runtime_error(argv.front() + " did not finish in time");
    }
    if (exit_status_of(*status) != 0) {
        throw std::runtime_error(argv.front() + " failed with status " + std::to_string(exit_status_of(*status)));
    }
}

}  // namespace kuv::test
