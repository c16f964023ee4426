// Owners of System V shared memory: an attachment of a segment to this
// process, and a segment this process created.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>
#include <utility>

#include "posix/sanitizer_build.h"

namespace kuv {

namespace shm_detail {
// ThreadSanitizer does not know that the kernel maps a segment at an address
// only after an earlier mapping there is gone, and would report two
// attachments on different threads that reuse one address as a race. These
// tell it.
#if defined(KUV_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline char mapping_order;
inline void mapping_acquired()
{
    __tsan_acquire(&mapping_order);
}
inline void mapping_released()
{
    __tsan_release(&mapping_order);
}
#else
inline void mapping_acquired() {}
inline void mapping_released() {}
#endif
}  // namespace shm_detail

// A segment attached to this process, detached when the owner goes.
class ShmAttachment {
public:
    ShmAttachment() = default;
    // `flags` as for shmat (SHM_RDONLY); check attached() and errno.
    explicit ShmAttachment(int shm_id, int flags = 0) : addr_(::shmat(shm_id, nullptr, flags))
    {
        shm_detail::mapping_acquired();
    }
    ShmAttachment(ShmAttachment&& other) noexcept : addr_(std::exchange(other.addr_, k_detached)) {}
    ShmAttachment& operator=(ShmAttachment&& other) noexcept
    {
        reset();
        addr_ = std::exchange(other.addr_, k_detached);
        return *this;
    }
    ShmAttachment(const ShmAttachment&) = delete;
    ShmAttachment& operator=(const ShmAttachment&) = delete;
    ~ShmAttachment() { reset(); }

    bool attached() const { return addr_ != k_detached; }
    char* data() const { return static_cast<char*>(addr_); }

    void reset()
    {
        if (attached()) {
            shm_detail::mapping_released();
            ::shmdt(addr_);
            addr_ = k_detached;
        }
    }

private:
    // What shmat returns on failure.
    inline static void* const k_detached = reinterpret_cast<void*>(-1);  // NOLINT(performance-no-int-to-ptr)

    void* addr_ = k_detached;
};

// A segment this process made: marked for removal when the owner goes, so a
// restarted owner never finds its own stale segment. Attachments keep a
// removed segment alive until they detach.
class ShmSegment {
public:
    ShmSegment() = default;
    explicit ShmSegment(int shm_id) : id_(shm_id) {}
    ShmSegment(ShmSegment&& other) noexcept : id_(std::exchange(other.id_, -1)) {}
    ShmSegment& operator=(ShmSegment&& other) noexcept
    {
        remove();
        id_ = std::exchange(other.id_, -1);
        return *this;
    }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;
    ~ShmSegment() { remove(); }

    int id() const { return id_; }
    bool valid() const { return id_ != -1; }

    // Removes the segment now; its id stops being valid for others.
    void remove()
    {
        if (id_ != -1) {
            ::shmctl(id_, IPC_RMID, nullptr);
            id_ = -1;
        }
    }

private:
    int id_ = -1;
};

}  // namespace kuv
