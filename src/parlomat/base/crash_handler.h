// Prints the call stack on standard error when the daemon crashes, then lets
// the signal end the process as it would have.
#pragma once

#include "parlomat/base/failure.h"

namespace kuv {

void parlomat_signal_handler(int signum);

// Installs the handler for SIGSEGV and SIGABRT (an abort, and the service
// manager's watchdog ending a hung daemon) on an alternate stack, so that a stack
// overflow still gets its trace, and a fork handler that ends the trace's
// helper processes (addr2line) with the crashed process. Called once, before
// any other thread exists. Returns what could not be installed and why, for
// the log once it is set up; none when all was.
Failure install_crash_handler();

// Gives the calling thread an alternate signal stack of its own, once, if it
// has none: the handler runs on the stack of the thread that crashed, and the
// engine's callback threads and the daemon's own threads start without one.
// Every entry point of the daemon calls it first.
void ensure_thread_alternate_stack();

}  // namespace kuv
