// A peer for the channel tests: started under a service's program name, it
// takes the user signals the daemon sends and prints one line per signal,
// "<signal> <si_code> <si_pid> <si_value>", so the test sees what arrived,
// in order. SIGWINCH is the test's own marker: as the highest-numbered of
// the signals taken, it is delivered after any user signal already pending.
// Not a real-time signal: an emulator (qemu-user) maps those to other
// numbers, so a marker from an emulated test would end this native peer.
#include <signal.h>

#include <cstdio>

int main()
{
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGUSR1);
    sigaddset(&taken, SIGUSR2);
    sigaddset(&taken, SIGWINCH);
    if (sigprocmask(SIG_BLOCK, &taken, nullptr) != 0) {
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        siginfo_t info{};
        const int signal = sigwaitinfo(&taken, &info);
        if (signal < 0) {
            continue;
        }
        std::printf("%d %d %d %d\n", signal, info.si_code, static_cast<int>(info.si_pid), info.si_value.sival_int);
        std::fflush(stdout);
    }
}
