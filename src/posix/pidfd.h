// A process held by a pidfd (Linux 5.3 and later), owned by UniqueFd. Unlike
// a pid, a pidfd never comes to name another process once its own has gone.
// The calls go through syscall(): the <sys/pidfd.h> of some glibc 2.36
// builds (Debian's libc6-dev-arm64-cross among them) declares its functions without
// C linkage, so C++ cannot link against them.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "posix/unique_fd.h"

namespace kuv {

// Invalid with errno set when not opened: ENOSYS where the kernel (or an
// emulator such as qemu-user) has no pidfds, ESRCH when there is no such
// process.
inline UniqueFd open_pidfd(pid_t pid)
{
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
}

// A pidfd polls readable once its process has exited. A pidfd that cannot be
// polled counts as gone, so the caller looks its process up again.
inline bool pidfd_process_exited(int pidfd)
{
    pollfd process{pidfd, POLLIN, 0};
    return ::poll(&process, 1, 0) != 0;
}

// What sigqueue(pid, signal, value) sends, but only to the process of the
// pidfd. 0, or -1 with errno set.
inline int pidfd_sigqueue(int pidfd, int signal, int value)
{
    siginfo_t info{};
    info.si_signo = signal;
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    info.si_value.sival_int = value;
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, &info, 0U));
}

}  // namespace kuv
