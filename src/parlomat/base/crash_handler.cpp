#include "parlomat/base/crash_handler.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

#include <boost/stacktrace.hpp>

#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/failure.h"
#include "posix/stack_mapping.h"

namespace kuv {
namespace {

// Formatting runs addr2line and allocates; after a crash inside the allocator
// that can hang, so a watchdog ends the process with the original signal.
constexpr unsigned k_trace_deadline_seconds = 20;
// A stack overflow leaves thousands of frames, each resolved by addr2line;
// the innermost ones say where it happened.
constexpr std::size_t k_trace_frames = 64;

volatile sig_atomic_t crash_signal = SIGSEGV;
// The crashed process while its trace is formatted, 0 before.
volatile sig_atomic_t tracing_pid = 0;

void die_by(int signum)
{
    std::signal(signum, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signum);
    // The process is ending by this signal; no other thread's mask matters.
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);  // NOLINT(concurrency-mt-unsafe)
    raise(signum);
}

void on_trace_deadline(int)
{
    die_by(crash_signal);
}

// The fork handler. A child forked while the trace is formatted (addr2line)
// is killed when the crashed process ends: one that hangs would otherwise
// outlive the watchdog's end of it. A child that cannot be tied to the
// process, or whose parent ended before it was, leaves at once; the trace
// then lacks that frame's source line.
void end_with_the_crashed_process()
{
    if (tracing_pid == 0) {
        return;
    }
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != tracing_pid) {
        _exit(127);
    }
}

// Formatting the trace (iostreams, running addr2line) needs far more than
// MINSIGSTKSZ.
constexpr size_t k_alternate_stack_size = size_t{256} * 1024;

bool has_alternate_stack()
{
    stack_t current{};
    return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// A thread's own alternate stack, unless it had one; switched off before its
// memory goes with the thread. Mapped, so that it costs memory only once a
// crash uses it, on every thread of the daemon.
class ThreadAlternateStack {
public:
    ThreadAlternateStack()
    {
        if (has_alternate_stack()) {
            return;
        }
        StackMapping memory(k_alternate_stack_size);
        if (!memory.valid()) {
            failure_ = Failure::of_call("mmap", "of an alternate signal stack", errno);
            return;
        }
        stack_t stack{};
        stack.ss_sp = memory.base();
        stack.ss_size = memory.size();
        if (sigaltstack(&stack, nullptr) != 0) {
            failure_ = Failure::of_call("sigaltstack", "", errno);
            return;
        }
        memory_ = std::move(memory);
    }
    ThreadAlternateStack(const ThreadAlternateStack&) = delete;
    ThreadAlternateStack& operator=(const ThreadAlternateStack&) = delete;
    ~ThreadAlternateStack()
    {
        if (memory_.valid()) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
    }

    // Why the thread has none of its own; it goes on, and a stack overflow
    // on it dies without a trace.
    const Failure& failure() const { return failure_; }

private:
    StackMapping memory_;
    Failure failure_;
};

// The calling thread's, made on its first call.
const Failure& thread_alternate_stack_failure()
{
    static thread_local const ThreadAlternateStack stack;
    return stack.failure();
}

}  // namespace

void parlomat_signal_handler(int signum)
{
    crash_signal = signum;
    tracing_pid = getpid();
    std::signal(SIGALRM, on_trace_deadline);
    alarm(k_trace_deadline_seconds);

    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace(0, k_trace_frames);
    const std::string text = trace.str();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);

    die_by(signum);
}

void ensure_thread_alternate_stack()
{
    static thread_local const bool reported = [] {
        const Failure& failure = thread_alternate_stack_failure();
        if (failure.failed()) {
            logger()->debug("{} {}", "ensure_thread_alternate_stack", failure.why());
        }
        return true;
    }();
    static_cast<void>(reported);
}

Failure install_crash_handler()
{
    std::string failures;
    const auto note = [&failures](const char* what, int error) {
        failures += (failures.empty() ? "" : "; ") + Failure::of_call(what, "", error).why();
    };
    const Failure& stack = thread_alternate_stack_failure();
    if (stack.failed()) {
        failures += stack.why();
    }

    struct sigaction action {};
    action.sa_handler = parlomat_signal_handler;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, nullptr) != 0) {
        note("sigaction SIGSEGV", errno);
    }
    if (sigaction(SIGABRT, &action, nullptr) != 0) {
        note("sigaction SIGABRT", errno);
    }
    if (const int error = pthread_atfork(nullptr, nullptr, end_with_the_crashed_process)) {
        note("pthread_atfork", error);
    }
    return Failure(failures);
}

}  // namespace kuv
