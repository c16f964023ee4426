// The session lock's type, its one scoped holder, and the role that holding
// it gives a thread.
#pragma once

#include "parlomat/base/mutex.h"
#include "parlomat/base/progress_check.h"
#include "parlomat/base/thread_annotations.h"

namespace kuv {

// Held, for the analysis only, with whichever session lock a thread holds.
// The analysis matches a lock by how it is written, so EXCLUDES(rec.data_mtx_)
// says nothing to a caller that names its record otherwise;
// EXCLUDES(session_role) holds whatever the caller calls the record. The
// session mutex takes and gives back the role itself, so no way of holding
// the lock escapes it.
class CAPABILITY("role") SessionRole {
private:
    friend class SessionMutex;
    void take() ACQUIRE() {}
    void give_back() RELEASE() {}
};

inline SessionRole session_role;

// A Mutex whose holds are marked, so that the watchdog sees one that lasts
// longer than any legitimate hold.
class CAPABILITY("mutex") SessionMutex : private Mutex {
public:
    void lock() ACQUIRE(this, session_role)
    {
        Mutex::lock();
        taken();
    }
    // The wait for the lock is marked in `waiting`, so that the watchdog
    // excuses a thread whose only delay is another thread's hold.
    void lock(BusyMark& waiting) ACQUIRE(this, session_role)
    {
        {
            const BusyStretch wait(waiting);
            Mutex::lock();
        }
        taken();
    }
    void unlock() RELEASE(this, session_role)
    {
        holds_.end();
        session_role.give_back();
        Mutex::unlock();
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
    void taken() ACQUIRE(session_role)
    {
        session_role.take();
        holds_.begin();
    }

    BusyMark holds_;
    void (*after_release_)() = nullptr;
};

// Holds the session lock for its scope, and runs the mutex's after-release
// work once it has let go of it.
class SCOPED_CAPABILITY SessionLock {
public:
    explicit SessionLock(SessionMutex& mutex) ACQUIRE(mutex, session_role) : mutex_(mutex) { mutex_.lock(); }
    SessionLock(SessionMutex& mutex, BusyMark& waiting) ACQUIRE(mutex, session_role) : mutex_(mutex)
    {
        mutex_.lock(waiting);
    }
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
