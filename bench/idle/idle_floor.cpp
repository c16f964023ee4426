// The idle speaker's floor: a bare program that keeps only the promise an
// idle daemon under a service manager must keep, the watchdog's ping every
// half interval, and otherwise sleeps until SIGTERM or SIGINT. It links
// nothing but the C library (the notification socket is a header of ours),
// so that its memory and CPU are a bare program's. Run as the simulated
// speaker's daemon, it ignores its command line.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "posix/notify_socket.h"

int main()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const kuv::NotifySocket manager(std::getenv("NOTIFY_SOCKET"));
    manager.send("READY=1");
    const char* interval = std::getenv("WATCHDOG_USEC");
    const long long period_us = interval ? std::atoll(interval) / 2 : 0;
    for (;;) {
        int signal = 0;
        if (period_us > 0) {
            const timespec wait{static_cast<time_t>(period_us / 1000000),
                                static_cast<long>(period_us % 1000000) * 1000};
            signal = sigtimedwait(&stop, nullptr, &wait);
        } else {
            signal = sigwaitinfo(&stop, nullptr);
        }
        if (signal == SIGTERM || signal == SIGINT) {
            return 0;
        }
        if (signal < 0 && errno == EAGAIN) {
            manager.send("WATCHDOG=1");
        }
    }
}
