// The descriptor writer shared by the daemon and the stand-ins, on a real
// pipe with a real signal.
#include "posix/write_all.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "posix/unique_fd.h"
#include "tests/support/in_process/daemon_record.h"

namespace kuv {
namespace {

std::atomic<bool> signal_taken{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void take_signal(int)
{
    signal_taken = true;
}

// Fills the pipe so that the next write blocks; the number of bytes it took.
std::size_t fill(int fd)
{
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t n = 0; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) {
        filled += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_SETFL, 0);
    return filled;
}

// Whether the thread sleeps in the kernel now, from the state in its stat
// file; the writer has nothing but the full pipe to wait for. Read from the
// state rather than the system call number, which an emulator (qemu-user)
// reports as the host's.
bool sleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// A handled signal without SA_RESTART makes a blocked write fail with EINTR
// before it has written anything; the write is tried again, not given up.
TEST(WriteAll, SignalWhileBlockedDoesNotCutTheWriteShort)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
    const UniqueFd reader(ends[0]);
    const UniqueFd writer(ends[1]);
    const std::size_t filled = fill(writer.get());

    struct sigaction handled {};
    handled.sa_handler = take_signal;
    sigemptyset(&handled.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &handled, &previous), 0);

    const std::string payload(1000, 'p');
    std::atomic<pid_t> tid{0};
    std::atomic<bool> written{false};
    std::thread writing([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        written = write_all(writer.get(), payload);
    });
    const bool blocked = test::eventually([&] { return tid != 0 && sleeping(tid); });
    EXPECT_TRUE(blocked) << "the writer never blocked";
    ::pthread_kill(writing.native_handle(), SIGUSR1);
    // Drained only once the handler has run, so the write has been
    // interrupted rather than finished by the room the reader makes.
    EXPECT_TRUE(test::eventually([] { return signal_taken.load(); })) << "the signal was never taken";

    std::size_t drained = 0;
    char buffer[4096];
    while (drained < filled + payload.size()) {
        pollfd readable{reader.get(), POLLIN, 0};
        if (::poll(&readable, 1, 10000) <= 0) {
            break;
        }
        const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
    writing.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(written);
    EXPECT_EQ(drained, filled + payload.size());
}

}  // namespace
}  // namespace kuv
