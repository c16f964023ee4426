// The one owner of the programs that tests, stand-in tests and benchmarks
// start: a failing test never leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "posix/unique_fd.h"

namespace kuv::test {

// Where a child's standard output goes. Standard error follows it into a
// file and is otherwise shared with the test.
struct ChildOutput {
    enum Kind { inherited, piped, file } kind = inherited;
    std::string path;
};

// Standard output on a pipe that ChildProcess::read_line reads.
inline ChildOutput piped_output()
{
    return {ChildOutput::piped, {}};
}
// Standard output and error appended to `path`.
inline ChildOutput output_appended_to(std::string path)
{
    return {ChildOutput::file, std::move(path)};
}

class ChildProcess {
public:
    // Starts `program` (argv[0] when empty) with the command line `argv` and
    // standard input from /dev/null. The child starts with no signal blocked
    // and the default actions for the terminating signals, as from a shell,
    // whatever the test left in place. std::runtime_error when it cannot
    // start.
    explicit ChildProcess(std::vector<std::string> argv, ChildOutput output = {}, const std::string& program = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps a child that is still running.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running();
    // Sends `signal` while the child runs; once it has been reaped its pid
    // may name another process.
    void send_signal(int signal);

    // The child's wait status once it has ended within `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // The wait status, or -1 when the child did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends `signal`, then waits as wait() does.
    int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // The next line of a piped standard output, without its line end; empty
    // when none came within `timeout` or the child closed its output.
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    bool reap(int options);

    pid_t pid_ = -1;
    std::optional<int> wait_status_;
    UniqueFd stdout_;
    std::string pending_;
};

// A wait status as a shell shows it: the exit code, or 128 plus the number
// of the signal that ended the process.
int exit_status_of(int wait_status);

// Runs a short helper program to its end; std::runtime_error when it fails
// or does not end within `timeout`.
void run_helper(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace kuv::test
