// The dialog gate's rules, one operation after another as the callbacks and
// the time-out apply them; and the engine calls that shut-down waits for.
#include "parlomat/state/dialog_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace kuv {
namespace {

using namespace std::chrono_literals;

// A result passes once, closes the dialog and moves the gate on to a new session, so the number
// handed out by open is stale from then on. That is how a time-out that fires late is told apart
// from the answer now playing.
TEST(DialogGate, OnlyTheOpenDialogsEventsPassAndItsResultClosesIt)
{
    DialogGate gate;
    EXPECT_EQ(gate.dialog_id(), k_no_dialog);
    EXPECT_FALSE(gate.accept_event("d1", false)) << "no dialog is open";

    const auto session = gate.open("d1");
    ASSERT_TRUE(session);
    EXPECT_EQ(gate.dialog_id(), "d1");
    EXPECT_FALSE(gate.accept_event("d0", false));
    EXPECT_TRUE(gate.accept_event("d1", false)) << "the end of speech leaves the dialog open";
    EXPECT_EQ(gate.dialog_id(), "d1");

    EXPECT_TRUE(gate.accept_event("d1", true));
    EXPECT_EQ(gate.dialog_id(), k_no_dialog);
    EXPECT_FALSE(gate.accept_event("d1", false)) << "an event after the result";
    EXPECT_FALSE(gate.may_post(*session)) << "the answer began: the session's time-out may not post";
    EXPECT_TRUE(gate.may_post(gate.session())) << "the answer's own session";
    EXPECT_FALSE(gate.close_on_timeout(*session));
}

TEST(DialogGate, ANewerWakeUpTakesOverTheSession)
{
    DialogGate gate;
    const auto first = gate.open("d1");
    const auto second = gate.open("d2");
    ASSERT_TRUE(first && second);
    // Both checks that follow rest on this: the late time-out of d1 is refused only because its
    // session number differs from that of d2, and d2 stays open after it.
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(gate.accept_event("d1", true));
    EXPECT_FALSE(gate.close_on_timeout(*first)) << "the first session's late time-out";
    EXPECT_EQ(gate.dialog_id(), "d2");
    EXPECT_TRUE(gate.close_on_timeout(*second));
    EXPECT_EQ(gate.dialog_id(), k_no_dialog);
}

TEST(DialogGate, ShutDownClosesEverything)
{
    DialogGate gate;
    const auto session = gate.open("d1");
    gate.begin_shutdown();
    EXPECT_FALSE(gate.accept_event("d1", false));
    EXPECT_FALSE(gate.may_post(*session));
    // An empty session is refused too, so a post that belongs to no session cannot slip out after
    // shut-down has begun.
    EXPECT_FALSE(gate.may_post(std::nullopt));
    EXPECT_FALSE(gate.close_on_timeout(*session));
    EXPECT_FALSE(gate.open("d2"));
}

TEST(EngineCalls, ShutDownWaitsForARunningCallThenRefusesNewOnes)
{
    EngineCalls calls;
    std::promise<void> entered;
    std::promise<void> release;
    std::thread caller([&] {
        calls.make([&] {
            // Signalled from inside the call, so close_and_wait below starts only when a call is
            // surely running; otherwise it could close first and the call would be refused.
            entered.set_value();
            release.get_future().wait();
        });
    });
    entered.get_future().wait();
    auto closed = std::async(std::launch::async, [&] { calls.close_and_wait(); });
    EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout) << "shut-down did not wait for the call";
    // The order matters: the call blocks until this promise is set, so waiting on closed or
    // joining caller before it would deadlock.
    release.set_value();
    closed.wait();
    caller.join();

    bool called = false;
    // A refused call returns false and its function is not run.
    EXPECT_FALSE(calls.make([&] { called = true; }));
    EXPECT_FALSE(called);
}

// A call that throws is still counted out: shut-down does not wait for ever.
TEST(EngineCalls, ACallThatThrowsStillEnds)
{
    EngineCalls calls;
    EXPECT_THROW(calls.make([] { throw std::runtime_error("engine"); }), std::runtime_error);
    auto closed = std::async(std::launch::async, [&] { calls.close_and_wait(); });
    EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace kuv
