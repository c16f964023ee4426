// The session lock's type and its one scoped holder.
#pragma once

#include <mutex>

#include "parlomat/base/progress_check.h"
#include "parlomat/base/thread_annotations.h"

namespace kuv {

// A std::mutex whose holds are marked, so that the watchdog sees one that
// lasts longer than any legitimate hold.
class CAPABILITY("mutex") SessionMutex {
public:
    void lock() ACQUIRE()
    {
        mutex_.lock();
        holds_.begin();
    }
    // The wait for the lock is marked in `waiting`, so that the watchdog
    // excuses a thread whose only delay is another thread's hold.
    void lock(BusyMark& waiting) ACQUIRE()
    {
        {
            const BusyStretch wait(waiting);
            mutex_.lock();
        }
        holds_.begin();
    }
    bool try_lock() TRY_ACQUIRE(true)
    {
        if (!mutex_.try_lock()) {
            return false;
        }
        holds_.begin();
        return true;
    }
    void unlock() RELEASE()
    {
        holds_.end();
        mutex_.unlock();
    }
    const BusyMark& holds() const { return holds_; }

    // What SessionLock runs once it has released the lock: work recorded
    // under the lock that must never wait while the lock is held (the
    // daemon's state for the service manager). Set once, before any thread
    // takes the lock.
    void set_after_release(void (*work)()) { after_release_ = work; }
    void after_release() const
    {
        if (after_release_ != nullptr) {
            after_release_();
        }
    }

private:
    std::mutex mutex_;
    BusyMark holds_;
    void (*after_release_)() = nullptr;
};

// Holds the session lock for its scope, and runs the mutex's after-release
// work once it has let go of it.
class SCOPED_CAPABILITY SessionLock {
public:
    explicit SessionLock(SessionMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    SessionLock(SessionMutex& mutex, BusyMark& waiting) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(waiting); }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    ~SessionLock() RELEASE()
    {
        mutex_.unlock();
        mutex_.after_release();
    }

private:
    SessionMutex& mutex_;
};

}  // namespace kuv
