// A slow flash for the daemon, preloaded (LD_PRELOAD) in its place: every
// fsync and fdatasync first waits, then syncs as the system does.
//
//   PARLOMAT_FSYNC_DELAY_MS=N   each call waits N milliseconds first
//   PARLOMAT_FSYNC_HOLD=PATH    each call waits while PATH exists (a path
//                               relative to the caller's working directory)
//
// Both may be given; without either the calls are the system's.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {

void sleep_ms(long ms)
{
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
}

void wait_as_a_slow_flash()
{
    if (const char* delay = std::getenv("PARLOMAT_FSYNC_DELAY_MS")) {
        sleep_ms(std::atol(delay));
    }
    if (const char* hold = std::getenv("PARLOMAT_FSYNC_HOLD")) {
        struct stat info {};
        while (::stat(hold, &info) == 0) {
            sleep_ms(10);
        }
    }
}

}  // namespace

extern "C" int fsync(int fd)
{
    wait_as_a_slow_flash();
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd)
{
    wait_as_a_slow_flash();
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
