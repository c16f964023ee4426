/*
 * Runs a program as a child process with its standard output on a pipe, and lets tests wait for
 * its output or for lines in a file. The constructor spawns the child and keeps the read end;
 * read_line serves lines from pending_, which holds bytes read but not yet returned, and refills
 * it from the pipe. stop and wait reap the child and set pid_ to -1, which tells the destructor
 * that nothing is left to kill. After that neither may be called again.
 */
#include "service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sim::test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers refer to the strings in argv, which must stay alive and unchanged until the spawn
// has returned.
std::vector<char*> c_arguments(std::vector<std::string>& argv)
{
    std::vector<char*> arguments;
    for (std::string& argument : argv)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    return arguments;
}

}  // namespace

ServiceProcess::ServiceProcess(std::vector<std::string> argv)
{
    std::array<int, 2> pipe_fds{};
    // Close-on-exec keeps both pipe ends out of spawned programs; the copy made by dup2 lacks the
    // flag, so the child keeps just its standard output.
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    stdout_ = kuv::UniqueFd(pipe_fds[0]);
    // Closes when the constructor ends. If the parent kept this end open, read_line would never
    // see the end of the stream after the child exits.
    const kuv::UniqueFd child_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_end.get(), STDOUT_FILENO);
    // The test may block the services' signals in its own threads; the child
    // starts with none blocked, as it would from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag the signal mask set above is ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> arguments = c_arguments(argv);
    const int result =
        ::posix_spawn(&pid_, arguments[0], &actions, &attributes, arguments.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        throw std::runtime_error("cannot start " + argv.front());
}

ServiceProcess::~ServiceProcess()
{
    // The check matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string ServiceProcess::read_line(std::chrono::milliseconds deadline)
{
    // A fixed end point, so output that trickles in without a line end cannot extend the wait.
    const auto give_up = Clock::now() + deadline;
    for (;;) {
        // Looked at before polling, because one read can bring several lines.
        const auto line_end = pending_.find('\n');
        if (line_end != std::string::npos) {
            std::string line = pending_.substr(0, line_end);
            pending_.erase(0, line_end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
        if (left.count() <= 0)
            return {};
        pollfd readable{stdout_.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides.
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            continue;
        std::array<char, 256> chunk{};
        const ssize_t got = ::read(stdout_.get(), chunk.data(), chunk.size());
        // An unfinished last line stays in pending_ and is not returned.
        if (got <= 0)
            return {};
        pending_.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

int ServiceProcess::stop(int signal)
{
    ::kill(pid_, signal);
    return wait();
}

int ServiceProcess::wait()
{
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

std::vector<std::string> wait_for_lines(const std::string& path, std::size_t count,
                                        std::chrono::milliseconds deadline)
{
    const auto give_up = Clock::now() + deadline;
    std::vector<std::string> lines;
    for (;;) {
        lines.clear();
        std::istringstream content(read_file(path));
        for (std::string line; std::getline(content, line);) {
            if (content.eof())
                break;  // no line end yet: a line still being written
            lines.push_back(line);
        }
        // Checked after reading, so even a zero deadline gets one look at the file.
        if (lines.size() >= count || Clock::now() >= give_up)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as empty, which lets wait_for_lines poll for one that
    // does not exist yet.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

std::string make_temp_dir()
{
    // mkdtemp replaces the six X characters in place, so this string becomes the result.
    std::string path = "/tmp/sim-test-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return path;
}

}  // namespace sim::test
