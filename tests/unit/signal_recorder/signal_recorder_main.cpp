// A peer for the channel tests: started under a service's program name, it
// takes the user signals the daemon sends and prints one line per signal,
// "<signal> <si_code> <si_pid> <si_value>", so the test sees what arrived,
// in order. SIGWINCH is the test's own marker: as the highest-numbered of
// the signals taken, it is delivered after any user signal already pending.
// Not a real-time signal: an emulator (qemu-user) maps those to other
// numbers, so a marker from an emulated test would end this native peer.
//
// With "--mailbox KEY SIZE" it first makes its own mailbox, as a service
// does, and says "ready <shm id>"; the test removes it. With "--then-uid UID"
// it goes on as that user once the mailbox is made. With "--renamed-by-signal"
// it blanks its program name in /proc once the first user signal arrives,
// before it reports that signal.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
    bool mailbox = false;
    key_t key = 0;
    size_t size = 0;
    bool change_uid = false;
    uid_t uid = 0;
    bool renamed_by_signal = false;
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--mailbox" && i + 2 < argc) {
            options.mailbox = true;
            options.key = static_cast<key_t>(std::strtol(argv[i + 1], nullptr, 10));
            options.size = std::strtoul(argv[i + 2], nullptr, 10);
            i += 2;
        } else if (name == "--renamed-by-signal") {
            options.renamed_by_signal = true;
        } else if (name == "--then-uid" && i + 1 < argc) {
            options.change_uid = true;
            options.uid = static_cast<uid_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs("usage: signal_recorder [--mailbox KEY SIZE] [--then-uid UID] [--renamed-by-signal]\n", stderr);
        return 2;
    }
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGUSR1);
    sigaddset(&taken, SIGUSR2);
    sigaddset(&taken, SIGWINCH);
    if (sigprocmask(SIG_BLOCK, &taken, nullptr) != 0) {
        return 1;
    }
    std::string ready = "ready";
    if (options.mailbox) {
        const int id = shmget(options.key, options.size, IPC_CREAT | IPC_EXCL | 0600);
        if (id == -1) {
            std::printf("shmget: %s\n", std::strerror(errno));
            return 1;
        }
        ready += " " + std::to_string(id);
    }
    if (options.change_uid && setresuid(options.uid, options.uid, options.uid) != 0) {
        std::printf("setresuid: %s\n", std::strerror(errno));
        return 1;
    }
    std::puts(ready.c_str());
    std::fflush(stdout);
    for (;;) {
        siginfo_t info{};
        const int signal = sigwaitinfo(&taken, &info);
        if (signal < 0) {
            continue;
        }
        // /proc shows the command line from this very memory.
        if (options.renamed_by_signal && signal != SIGWINCH) {
            std::memset(argv[0], 'X', std::strlen(argv[0]));
            options.renamed_by_signal = false;
        }
        std::printf("%d %d %d %d\n", signal, info.si_code, static_cast<int>(info.si_pid), info.si_value.sival_int);
        std::fflush(stdout);
    }
}
