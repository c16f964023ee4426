// What the watchdog looks at: marks that threads set around each stretch of
// work, and a check that finds a stretch lasting longer than its bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kuv {

using ProgressClock = std::chrono::steady_clock;

// Set by one thread around each stretch of work (a hold of a lock, the
// handling of a key); read by the watchdog on the main thread. Each begin()
// and end() moves the count on, so an odd count means busy and each stretch
// has a count of its own: a thread that keeps finishing short stretches is
// never taken for one that is stuck in a long one.
class BusyMark {
public:
    void begin() { count_.fetch_add(1, std::memory_order_relaxed); }
    void end() { count_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t stretch() const { return count_.load(std::memory_order_relaxed); }
    static bool busy(std::uint64_t stretch) { return stretch % 2 == 1; }

private:
    std::atomic<std::uint64_t> count_{0};
};

// Marks one stretch of work for the scope it lives in.
class BusyStretch {
public:
    explicit BusyStretch(BusyMark& mark) : mark_(mark) { mark_.begin(); }
    BusyStretch(const BusyStretch&) = delete;
    BusyStretch& operator=(const BusyStretch&) = delete;
    ~BusyStretch() { mark_.end(); }

private:
    BusyMark& mark_;
};

struct Stall {
    std::string what;
    // At least this long: a stretch is timed from the first check that saw it.
    ProgressClock::duration lasted;
    ProgressClock::duration bound;
};

// Main thread only: the watchdog's run loop calls stall_at at each ping and
// at the moments next_look gives. The times are given, so tests drive it
// with a clock of their own.
class ProgressCheck {
public:
    // `mark` must outlive the check, and `excused_while` too. While
    // `excused_while` is busy, and at the first check after it was, the
    // stretch of `mark` is timed afresh: a thread waiting for something that
    // has a bound of its own is not stalled.
    void watch(std::string what, const BusyMark& mark, ProgressClock::duration bound,
               const BusyMark* excused_while = nullptr);
    // The first watched mark that has been busy in one stretch for longer
    // than its bound, as seen at `now`; nothing while all move.
    std::optional<Stall> stall_at(ProgressClock::time_point now);
    // The first moment at which a mark that was busy at the last stall_at
    // could have passed its bound; nothing while none was busy. A stretch
    // that begins later is first timed by a later look, so no look is needed
    // before then.
    std::optional<ProgressClock::time_point> next_look() const;

private:
    struct Watched {
        std::string what;
        const BusyMark* mark;
        ProgressClock::duration bound;
        const BusyMark* excused_while;
        std::optional<std::uint64_t> seen;
        std::optional<std::uint64_t> excuse_seen;
        ProgressClock::time_point seen_since;
    };
    std::vector<Watched> watched_;
};

}  // namespace kuv
