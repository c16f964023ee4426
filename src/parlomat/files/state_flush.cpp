#include "parlomat/files/state_flush.h"

#include <pthread.h>

#include "parlomat/base/crash_handler.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/failure.h"
#include "parlomat/files/private_file.h"

namespace kuv {

void StateFlush::start(const char* caller, const std::string& path)
{
    caller_ = caller;
    path_ = path;
    thread_ = std::thread([this] { sync_while_running(); });
}

void StateFlush::request()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        const MutexLocker lock(mtx_);
        ++wanted_;
    }
    requested_.notify_one();
}

void StateFlush::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        const MutexLocker lock(mtx_);
        stopping_ = true;
    }
    requested_.notify_one();
    thread_.join();
}

void StateFlush::sync_while_running()
{
    ensure_thread_alternate_stack();
    pthread_setname_np(pthread_self(), "parlomat-flush");
    std::uint64_t synced = 0;
    MutexLocker lock(mtx_);
    for (;;) {
        requested_.wait(lock, [&]() REQUIRES(mtx_) { return stopping_ || wanted_ != synced; });
        if (wanted_ == synced) {
            return;
        }
        // What is at the path now is the latest write: one sync serves every
        // request made so far.
        synced = wanted_;
        lock.unlock();
        const Failure failure = sync_to_storage(path_);
        if (failure.failed()) {
            logger()->debug("{} {}; the last write may not survive a power cut", caller_, failure.why());
        }
        lock.lock();
    }
}

}  // namespace kuv
