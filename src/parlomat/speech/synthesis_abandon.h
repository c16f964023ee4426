// How a wake-up abandons the answer being synthesised (the setting
// barge_in): the record holds one, the wake-up marks itself waiting on it
// before it takes the session lock, and the synthesis, which holds that lock,
// gives up while any wake-up waits.
#pragma once

#include <atomic>

#include "posix/lazy_event.h"

namespace kuv {

// A count of the wake-ups waiting for the session lock, and an eventfd that
// wakes a transfer's wait when one begins. A synthesis under the session
// lock sees the count only grow: no waiting wake-up gets the lock before the
// synthesis has let it go. The event is made when first needed; without it
// (eventfd failed) a transfer finds the count at its progress callback.
// Thread-safe.
class SynthesisAbandon {
public:
    // Whether a wake-up waits: the answer being prepared is abandoned.
    bool wanted() const { return waiting_.load() > 0; }
    // Readable once a wake-up began to wait; -1 when it could not be made.
    int event() { return event_.fd(); }
    // Empties the event, so that a transfer's wait sleeps again once the
    // wake-up it was woken for is gone.
    void drain_event() { event_.drain(); }

    // A wake-up on its way to the session lock, for the time it waits;
    // nothing without an abandon (the setting off).
    class Waiting {
    public:
        explicit Waiting(SynthesisAbandon* abandon);
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting() { end(); }
        // The wake-up holds the lock: it no longer waits.
        void end();

    private:
        SynthesisAbandon* abandon_;
    };

private:
    std::atomic<int> waiting_{0};
    LazyEvent event_;
};

}  // namespace kuv
