#include "parlomat/files/volume_memory.h"

#include <pthread.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "parlomat/base/crash_handler.h"
#include "parlomat/files/state_files.h"

namespace kuv {

void VolumeMemory::start(const std::string& path, std::optional<int> kept)
{
    path_ = path;
    {
        // No other thread yet: taken for the analysis, never waited for.
        const MutexLocker lock(mtx_);
        written_ = kept;
    }
    thread_ = std::thread([this] { write_while_running(); });
    running_.store(true);
}

void VolumeMemory::note(int volume)
{
    if (!running_.load()) {
        return;
    }
    const MutexLocker lock(mtx_);
    if (latest_ == volume) {
        return;
    }
    latest_ = volume;
    changed_.notify_one();
}

void VolumeMemory::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    running_.store(false);
    {
        const MutexLocker lock(mtx_);
        stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
}

bool VolumeMemory::unwritten() const
{
    return latest_ && latest_ != written_;
}

void VolumeMemory::write_while_running()
{
    ensure_thread_alternate_stack();
    pthread_setname_np(pthread_self(), "parlomat-state");
    MutexLocker lock(mtx_);
    for (;;) {
        changed_.wait(lock, [this]() REQUIRES(mtx_) { return stopping_ || unwritten(); });
        // A volume still changing is written once the interval since the
        // last write has passed; the one it has by then is the one kept.
        changed_.wait_until(lock, next_write_, [this]() REQUIRES(mtx_) { return stopping_; });
        if (unwritten()) {
            const int volume = *latest_;
            // The stop's own write is the last try: a storage that keeps
            // failing must not hold shut-down.
            const bool last_try = stopping_;
            lock.unlock();
            const bool kept = keep_number("remember_volume", path_, volume);
            lock.lock();
            // Only a volume on the storage counts as written: a failed one
            // is tried again after the interval, and at the stop.
            if (kept) {
                written_ = volume;
            }
            next_write_ = std::chrono::steady_clock::now() + k_volume_write_interval;
            if (!kept && last_try) {
                return;
            }
        }
        if (stopping_ && !unwritten()) {
            return;
        }
    }
}

}  // namespace kuv
