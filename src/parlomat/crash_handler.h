// Prints the call stack on standard error when the daemon crashes, then lets
// the signal end the process as it would have.
#pragma once

namespace kuv {

void parlomat_signal_handler(int signum);

// Installs the handler for SIGSEGV on an alternate stack, so that a stack
// overflow still gets its trace.
void install_crash_handler();

}  // namespace kuv
