// What the service manager receives: the daemon's datagrams on a socket of
// the test's own, at a file path and in the abstract namespace, and nothing
// at all without one.
#include "parlomat/supervision/supervision.h"

#include <gtest/gtest.h>

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "posix/notify_socket.h"
#include "tests/support/in_process/daemon_record.h"
#include "tests/support/notify_listener.h"

namespace kuv {
namespace {

// Checks what goes out over the service manager's notify protocol, with a listener in the test
// playing the manager. NotifySocket is tested directly with an address, the supervision functions
// through the environment variables they read. The leading @ of this name stands for the zero byte
// that marks an abstract socket address, which has no file to clean up. The process id keeps test
// processes running side by side from taking each other's address.
std::string abstract_name()
{
    return "@parlomat-supervision-test-" + std::to_string(::getpid());
}

TEST(NotifySocket, SendsOneDatagramPerMessageToAPathAndToAnAbstractName)
{
    const std::string dir = test::make_temp_dir("/tmp/supervision-");
    for (const std::string& address : {dir + "/notify", abstract_name()}) {
        // The listener has to exist before the socket is opened, so that there is an address to
        // send to.
        test::NotifyListener manager(address);
        const NotifySocket socket(address.c_str());
        ASSERT_TRUE(socket.active()) << address;
        EXPECT_TRUE(socket.send("READY=1"));
        EXPECT_TRUE(socket.send("STATUS=idle"));
        // Both messages were sent before the first is read: each datagram waits whole in the
        // listener's queue, and they come out in the order sent.
        EXPECT_EQ(manager.next(), "READY=1") << address;
        EXPECT_EQ(manager.next(), "STATUS=idle") << address;
    }
}

TEST(NotifySocket, WithoutAnAddressSendsNothingAndDoesNotFail)
{
    // The cast gives both list elements the same type; a bare nullptr beside a string literal
    // would not compile here.
    for (const char* address : {static_cast<const char*>(nullptr), ""}) {
        const NotifySocket socket(address);
        EXPECT_FALSE(socket.active());
        EXPECT_FALSE(socket.failed());
        // Without a manager a send counts as done, so running outside a service manager is no
        // error to the caller.
        EXPECT_TRUE(socket.send("READY=1"));
    }
}

TEST(NotifySocket, AnAddressThatCannotBeUsedFails)
{
    // The slash makes the path one byte longer than the whole sun_path field, even before a
    // closing zero byte.
    const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    for (const std::string& address : {too_long, std::string("relative/notify")}) {
        const NotifySocket socket(address.c_str());
        EXPECT_TRUE(socket.failed()) << address;
        EXPECT_FALSE(socket.active()) << address;
    }
}

TEST(NotifySocket, AManagerThatWentAwayFailsTheSend)
{
    const std::string address = test::make_temp_dir("/tmp/supervision-") + "/notify";
    // Held in an optional so that the listener can be destroyed while the socket that sends to it
    // lives on.
    std::optional<test::NotifyListener> manager(address);
    const NotifySocket socket(address.c_str());
    manager.reset();
    ::unlink(address.c_str());
    EXPECT_FALSE(socket.send("READY=1"));
}

// A dialog id is the engine's text: one with a line feed must not add a line
// of its own, such as a ping.
TEST(Supervision, StatusIsOneLineWhateverTheDialogIdHolds)
{
    test::NotifyListener manager(abstract_name());
    // Must come before open_supervision, which takes the address from the environment.
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
    open_supervision();
    // The protocol separates assignments by line feeds, so an unchanged id would send WATCHDOG=1
    // as a ping of its own. The line feed arrives as a question mark and the rest stays part of
    // the status text.
    record_listening("d1\nWATCHDOG=1", 90);
    send_recorded_status();
    EXPECT_EQ(manager.next(), "STATUS=listening (dialog d1?WATCHDOG=1, angle 90)");
}

TEST(Supervision, PingPeriodIsHalfTheIntervalAskedOfThisProcess)
{
    const std::string this_process = std::to_string(::getpid());
    const std::string other_process = std::to_string(::getpid() + 1);
    struct Case {
        const char* usec;
        const char* pid;
        std::optional<std::chrono::microseconds> period;
    };
    // The period is half of WATCHDOG_USEC: 20000000 gives 10000000, while 1 halves to 0 and means
    // no pings. A WATCHDOG_PID naming another process turns pings off; an unset one does not. Huge
    // values that still fit 64 bits are cut to the longest period, but one of twenty nines does
    // not fit and counts as junk.
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt},
        {"20000000", nullptr, std::chrono::microseconds(10000000)},
        {"20000000", this_process.c_str(), std::chrono::microseconds(10000000)},
        {"20000000", other_process.c_str(), std::nullopt},
        {"0", nullptr, std::nullopt},
        {"1", nullptr, std::nullopt},
        {"1000", nullptr, std::chrono::microseconds(500)},
        {"junk", nullptr, std::nullopt},
        {"20000000junk", nullptr, std::nullopt},
        {"-20000000", nullptr, std::nullopt},
        // 2^63-1 and a thousand years: a period that long would overflow
        // every deadline computed from it.
        {"9223372036854775807", nullptr, k_longest_ping_period},
        {"31557600000000000", nullptr, k_longest_ping_period},
        {"99999999999999999999", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case sets or removes both variables, since the environment would otherwise carry
        // over from the case before.
        if (c.usec) {
            ::setenv("WATCHDOG_USEC", c.usec, 1);
        } else {
            ::unsetenv("WATCHDOG_USEC");
        }
        if (c.pid) {
            ::setenv("WATCHDOG_PID", c.pid, 1);
        } else {
            ::unsetenv("WATCHDOG_PID");
        }
        EXPECT_EQ(watchdog_ping_period(), c.period)
            << "WATCHDOG_USEC=" << (c.usec ? c.usec : "(unset)") << " WATCHDOG_PID=" << (c.pid ? c.pid : "(unset)");
    }
}

}  // namespace
}  // namespace kuv
