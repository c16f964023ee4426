// Overflows its stack on a thread of its own with the daemon's crash handler
// installed, for the crash handler's test, which reads the trace on standard
// error. A program of its own rather than a forked test: under an emulator
// the test starts it through the emulator, where a re-executed test program
// would need the kernel to run this architecture, and where the forked child
// of a test died without running the handler.
#include <sys/resource.h>

#include <cstddef>
#include <limits>
#include <thread>

#include "crash_handler.h"

namespace {

// The depth comes from a volatile so that the compiler can neither bound nor
// flatten the recursion.
volatile std::size_t overflow_depth = std::numeric_limits<std::size_t>::max();

std::size_t recurse(std::size_t level)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(level);
    if (level >= overflow_depth) {
        return frame[0];
    }
    return recurse(level + 1) + static_cast<std::size_t>(frame[0]);
}

}  // namespace

int main()
{
    // The crash is expected: no core file.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    kuv::install_crash_handler();
    std::thread thread([] {
        kuv::ensure_thread_alternate_stack();
        recurse(0);
    });
    thread.join();
    return 0;
}
