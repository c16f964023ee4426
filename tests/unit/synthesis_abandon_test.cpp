// The count of waiting wake-ups and the event that wakes a transfer's wait.
#include "parlomat/speech/synthesis_abandon.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace kuv {
namespace {

// Follows one SynthesisAbandon through overlapping waits, checking its count and its event
// descriptor separately: draining the event does not end a wait, and ending a wait does not drain
// the event. The poll has a timeout of 0, so it reports the present state without blocking.
bool readable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(SynthesisAbandon, IsWantedWhileAnyWakeupWaitsAndItsEventWakesUntilDrained)
{
    SynthesisAbandon abandon;
    EXPECT_FALSE(abandon.wanted());
    ASSERT_GE(abandon.event(), 0);
    EXPECT_FALSE(readable(abandon.event()));
    {
        SynthesisAbandon::Waiting first(&abandon);
        EXPECT_TRUE(abandon.wanted());
        EXPECT_TRUE(readable(abandon.event()));
        abandon.drain_event();
        EXPECT_FALSE(readable(abandon.event()));
        {
            const SynthesisAbandon::Waiting second(&abandon);
            first.end();
            // A second end must not count down again, or it would cancel the wait that second
            // still holds.
            first.end();
            EXPECT_TRUE(abandon.wanted()) << "the second wake-up still waits";
        }
        EXPECT_FALSE(abandon.wanted());
    }
    EXPECT_FALSE(abandon.wanted()) << "an ended wait is not ended twice";
    // The second wait signalled the event again after the first drain, so it needs draining once
    // more.
    abandon.drain_event();
    EXPECT_FALSE(readable(abandon.event()));
}

TEST(SynthesisAbandon, AWaitWithoutAnAbandonDoesNothing)
{
    SynthesisAbandon::Waiting waiting(nullptr);
    waiting.end();
}

}  // namespace
}  // namespace kuv
