// The network state behind offline_cue: which reports move it, that a report
// never waits for the session lock (held across a speech synthesis), and
// when the offline prompt takes an acknowledgement's place.
#include "parlomat/engine/offline_cue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "parlomat/engine/cloud_events.h"
#include "parlomat/state/app_data.h"
#include "tests/unit/message_hook.h"
#include "tests/unit/test_support.h"

namespace kuv {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The main thread keeps the session lock for the whole table while each report runs on a thread of
// its own, so a callback that needed the lock could not finish. One record serves all rows and is
// not reset between them, so each row starts from the state the row before left, and reordering
// them changes what they prove.
TEST(NetworkState, ReportsMoveTheStateWithoutWaitingForTheSessionLock)
{
    app_data& data = test::make_app_data();
    data.settings_.offline_cue = true;
    struct Case {
        networkStatusCode code;
        bool down_after;
    };
    // SLOW_SPEED comes while the state is still up, so its row shows only that it does not take
    // the state down. IDLE and VERY_SLOW_SPEED come after CLOSED and show only that they do not
    // bring it back up. From RECOVERED on, each row flips the state.
    const std::vector<Case> cases = {
        {SLOW_SPEED, false},  {CLOSED, true},     {IDLE, true},     {VERY_SLOW_SPEED, true}, {RECOVERED, false},
        {RECONNECTING, true}, {CONNECTED, false}, {SHUTDOWN, true}, {CONNECTED, false},
    };
    // As a dialog holds it through a synthesis.
    std::unique_lock<SessionMutex> held(data.data_mtx_);
    EXPECT_FALSE(data.cloud_down_.load()) << "up before any report";
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        auto reported = std::async(std::launch::async, [&c] { net_status_cb(c.code, "test"); });
        if (reported.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // FAIL returns from the test, and the future of std::async waits in its destructor for
            // the callback to end. The future is destroyed before `held`, so without this unlock a
            // blocked callback would hang the test instead of failing it.
            held.unlock();
            FAIL() << "the report waits for the session lock";
        }
        EXPECT_EQ(data.cloud_down_.load(), c.down_after);
    }
}

TEST(NetworkState, ThePromptTakesThePlaceOnlyWhenOnDownAndPresent)
{
    const std::string resources = test::make_temp_dir("/tmp/offline-cue-");
    app_data& data = test::make_app_data(resources);
    // The mutex and the list are declared before the hook that refers to them, so they are
    // destroyed after it has left the logger.
    std::mutex mtx;
    std::vector<std::string> messages;
    const test::HookedDaemonMessages hook([&](const std::string& message) {
        const std::lock_guard<std::mutex> lock(mtx);
        messages.push_back(message);
    });
    struct Case {
        bool on;
        bool down;
        bool present;
        bool cue;
    };
    const std::vector<Case> cases = {
        {false, false, true, false}, {false, true, true, false},  {true, false, true, false},
        {true, true, true, true},    {false, true, false, false}, {true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "on " << c.on << ", down " << c.down << ", present " << c.present);
        data.settings_.offline_cue = c.on;
        data.cloud_down_.store(c.down);
        // The directory is shared by all rows, so the file of an earlier row has to go first;
        // removing a file that is not there is no error.
        std::filesystem::remove(resources + "/offline.mp3");
        if (c.present) {
            test::write_file(resources + "/offline.mp3", "mp3");
        }
        EXPECT_EQ(offline_prompt_if_down(data, "caller"), c.cue ? resources + "/offline.mp3" : "");
    }
    // Held to the end of the test. The hook takes the same mutex, so this thread must not log to
    // "parlomat" from here on.
    const std::lock_guard<std::mutex> lock(mtx);
    // An exact match over all six rows: only the last one, on and down with the file missing,
    // writes a message. The row that is off, down and missing stays silent.
    EXPECT_THAT(messages, ElementsAre("caller the cloud is down but " + resources +
                                      "/offline.mp3 is missing: the usual prompt instead"));
    std::filesystem::remove_all(resources);
}

}  // namespace
}  // namespace kuv
