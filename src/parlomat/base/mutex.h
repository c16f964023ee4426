// The daemon's one mutex type, its scoped holder and the condition variable
// that waits with it: std::mutex, std::unique_lock and
// std::condition_variable as capabilities that Clang's analysis follows
// (thread_annotations.h), so that every lock of ours is checked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "parlomat/base/thread_annotations.h"

namespace kuv {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLocker;
    std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() let it go and take it
// again inside the scope, around work that must not wait under it.
class SCOPED_CAPABILITY MutexLocker {
public:
    explicit MutexLocker(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLocker() RELEASE() = default;
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

// Waits with a MutexLocker held. The analysis cannot see that a predicate
// runs with the lock held: a predicate that reads guarded fields says so
// with REQUIRES on its lambda.
class ConditionVariable {
public:
    void notify_one() { condition_.notify_one(); }
    void notify_all() { condition_.notify_all(); }

    template <typename Predicate>
    void wait(MutexLocker& locker, Predicate done)
    {
        condition_.wait(locker.lock_, done);
    }

    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(MutexLocker& locker, const std::chrono::time_point<Clock, Duration>& deadline, Predicate done)
    {
        return condition_.wait_until(locker.lock_, deadline, done);
    }

private:
    std::condition_variable condition_;
};

}  // namespace kuv
