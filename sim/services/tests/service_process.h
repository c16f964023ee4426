// Helpers for tests that run the stand-in programs as real processes.
#pragma once

#include "unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sim::test {

// A child process whose standard output the test reads. The destructor
// kills and reaps a child that is still running.
class ServiceProcess {
public:
    explicit ServiceProcess(std::vector<std::string> argv);
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();

    pid_t pid() const { return pid_; }

    // The next line of the child's standard output, without its line end;
    // empty when none came before the deadline or the child closed it.
    std::string read_line(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // Sends `signal` and waits for the child to end; its wait status.
    int stop(int signal);

    // Waits for the child to end by itself; its wait status.
    int wait();

private:
    pid_t pid_ = -1;
    kuv::UniqueFd stdout_;
    std::string pending_;
};

// Polls until the file holds at least `count` complete lines; the lines
// found by then, which may be fewer when the deadline passed.
std::vector<std::string> wait_for_lines(const std::string& path, std::size_t count,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(10));

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// A fresh directory under the sandbox's private /tmp.
std::string make_temp_dir();

}  // namespace sim::test
