// Owner of a stack of anonymous memory with a guard page below it: the
// kernel backs a page only once it is touched, so an unused stack costs no
// memory, and a stack that overruns its end faults on the guard page rather
// than writing over whatever lies below.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace kuv {

class StackMapping {
public:
    StackMapping() = default;
    // `size` bytes of stack, rounded up to whole pages. On failure valid()
    // is false and errno says why.
    explicit StackMapping(std::size_t size)
    {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t usable = (size + page - 1) / page * page;
        void* mapped = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED) {
            return;
        }
        if (::mprotect(mapped, page, PROT_NONE) != 0) {
            ::munmap(mapped, usable + page);
            return;
        }
        mapping_ = static_cast<char*>(mapped);
        length_ = usable + page;
        guard_ = page;
    }
    StackMapping(StackMapping&& other) noexcept
        : mapping_(std::exchange(other.mapping_, nullptr)),
          length_(std::exchange(other.length_, 0)),
          guard_(std::exchange(other.guard_, 0))
    {}
    StackMapping& operator=(StackMapping&& other) noexcept
    {
        std::swap(mapping_, other.mapping_);
        std::swap(length_, other.length_);
        std::swap(guard_, other.guard_);
        return *this;
    }
    StackMapping(const StackMapping&) = delete;
    StackMapping& operator=(const StackMapping&) = delete;
    ~StackMapping()
    {
        if (mapping_ != nullptr) {
            ::munmap(mapping_, length_);
        }
    }

    bool valid() const { return mapping_ != nullptr; }
    // The lowest usable byte, just above the guard page.
    char* base() const { return mapping_ + guard_; }
    std::size_t size() const { return length_ - guard_; }

private:
    char* mapping_ = nullptr;
    std::size_t length_ = 0;
    std::size_t guard_ = 0;
};

}  // namespace kuv
