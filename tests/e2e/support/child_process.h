// A program run by an end-to-end test, owned so that a failing test never
// leaves it behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kuv::e2e {

class ChildProcess {
public:
    // Starts argv[0] (a path) with standard input from /dev/null and with
    // standard output and error appended to `output_path`, or shared with
    // the test when that is empty. The child starts with no signal blocked
    // and with the default actions for the terminating signals, whatever the
    // test runner left in place.
    ChildProcess(const std::vector<std::string>& argv, const std::string& output_path);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps a child that is still running.
    ~ChildProcess();

    bool running();
    void send_signal(int signal);
    pid_t pid() const { return pid_; }

    // The exit status once the child has ended within `timeout`: its exit
    // code, or 128 plus the number of the signal that ended it.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

private:
    bool reap(int options);

    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

// Runs a short helper program to its end; std::runtime_error when it fails
// or does not end within `timeout`.
void run_helper(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace kuv::e2e
