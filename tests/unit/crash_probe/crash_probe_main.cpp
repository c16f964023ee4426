// Overflows its stack on a thread of its own with the daemon's crash handler
// installed, for the crash handler's test, which reads the trace on standard
// error. A program of its own, which a cross build's test starts through the
// emulator: a re-executing death test would need the kernel to run this
// architecture.
#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>

#include "parlomat/base/crash_handler.h"

namespace {

// A small stack of large frames: the handler resolves each frame of its
// trace with addr2line, which under a loaded emulator takes half a second a
// frame, so the trace must stay short to beat the handler's deadline. The
// guard below the stack is larger than a frame, so that the frame that
// overflows lands in it rather than past it.
constexpr std::size_t k_thread_stack_size = std::size_t{128} * 1024;
constexpr std::size_t k_guard_size = std::size_t{64} * 1024;
constexpr std::size_t k_frame_size = std::size_t{32} * 1024;

// The depth comes from a volatile so that the compiler can neither bound nor
// flatten the recursion.
volatile std::size_t overflow_depth = std::numeric_limits<std::size_t>::max();

std::size_t recurse(std::size_t level)
{
    volatile char frame[k_frame_size];
    frame[0] = static_cast<char>(level);
    if (level >= overflow_depth) {
        return frame[0];
    }
    return recurse(level + 1) + static_cast<std::size_t>(frame[0]);
}

void* overflow(void*)
{
    kuv::ensure_thread_alternate_stack();
    recurse(0);
    return nullptr;
}

}  // namespace

int main()
{
    // The crash is expected: no core file.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const kuv::Failure not_installed = kuv::install_crash_handler();
    if (not_installed.failed()) {
        std::fprintf(stderr, "crash handler: %s\n", not_installed.why().c_str());
        return 1;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, k_thread_stack_size);
    pthread_attr_setguardsize(&attributes, k_guard_size);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, overflow, nullptr) != 0) {
        return 1;
    }
    pthread_join(thread, nullptr);
    return 0;
}
