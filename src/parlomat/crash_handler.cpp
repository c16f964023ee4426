#include "crash_handler.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>

#include <boost/stacktrace.hpp>

namespace kuv {
namespace {

// Formatting runs addr2line and allocates; after a crash inside the allocator
// that can hang, so a watchdog ends the process with the original signal.
constexpr unsigned k_trace_deadline_seconds = 20;

volatile sig_atomic_t crash_signal = SIGSEGV;

void die_by(int signum)
{
    std::signal(signum, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signum);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signum);
}

void on_trace_deadline(int) { die_by(crash_signal); }

// Formatting the trace (iostreams, running addr2line) needs far more than
// MINSIGSTKSZ.
alignas(16) char alternate_stack[256 * 1024];

}  // namespace

void parlomat_signal_handler(int signum)
{
    crash_signal = signum;
    std::signal(SIGALRM, on_trace_deadline);
    alarm(k_trace_deadline_seconds);

    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    const std::string text = trace.str();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);

    die_by(signum);
}

void install_crash_handler()
{
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = parlomat_signal_handler;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

}  // namespace kuv
