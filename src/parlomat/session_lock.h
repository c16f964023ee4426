// The session lock's type and its one scoped holder.
#pragma once

#include <mutex>

#include "parlomat/progress_check.h"
#include "parlomat/thread_annotations.h"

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

private:
    std::mutex mutex_;
    BusyMark holds_;
};

// Holds the session lock for its scope. What the daemon told the service
// manager of its state under the lock (record_status) is sent once the lock
// is released: a manager that does not read must never keep the lock held.
class SCOPED_CAPABILITY SessionLock {
public:
    explicit SessionLock(SessionMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    SessionLock(SessionMutex& mutex, BusyMark& waiting) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(waiting); }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    ~SessionLock() RELEASE();

private:
    SessionMutex& mutex_;
};

}  // namespace kuv
