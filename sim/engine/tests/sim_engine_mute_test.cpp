// The stand-in engine run for real on lines sent through its pipe: the
// microphone mute (wake-up lines after set_mute_mode calls), the cloud
// connection (event lines after status lines) and lines it cannot read, and
// what it called back and journalled for them.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kuv_sdk.h"
#include "posix/unique_fd.h"
#include "posix/write_all.h"
#include "sim/common/journal_reader.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace simengine {
namespace {

using Words = std::vector<std::string>;

// What the engine called back, from its threads.
struct Callbacks {
    std::mutex mtx;  // guards the two lists
    Words wakeups;   // dialog ids
    Words events;    // "<dialog id> <type>"
    Words statuses;  // messages

    // One object for the whole process, because the engine takes plain function pointers and these
    // tests pass null contexts, so the static handlers have no other way to reach the lists. It
    // outlives each engine, which is why RunningEngine clears it before starting.
    static Callbacks& instance()
    {
        static Callbacks callbacks;
        return callbacks;
    }

    // Runs on an engine thread while the test thread polls, hence the lock. The id is copied into
    // the list, since the engine's pointer refers to an action that is gone once the line has been
    // played. The engine ignores the returned value.
    static int on_wakeup(void*, const char* dialog_id, const char*, float, int, float, int)
    {
        Callbacks& self = instance();
        const std::lock_guard<std::mutex> lock(self.mtx);
        self.wakeups.emplace_back(dialog_id);
        return 0;
    }

    // Keeps the type as its number and drops rc and message, so a SEMANTICS event for d-1 is
    // stored as "d-1 4".
    static void on_event(const char* id, int type, int, const char*)
    {
        Callbacks& self = instance();
        const std::lock_guard<std::mutex> lock(self.mtx);
        self.events.push_back(std::string(id) + " " + std::to_string(type));
    }

    // The message, not the code, is kept: tests give a status line a message of their own and wait
    // for it as a marker.
    static void on_status(networkStatusCode, const char* msg)
    {
        Callbacks& self = instance();
        const std::lock_guard<std::mutex> lock(self.mtx);
        self.statuses.emplace_back(msg);
    }

    // Returns a copy made under the lock, so the caller can compare it while engine threads go on
    // appending.
    Words wakeups_seen()
    {
        const std::lock_guard<std::mutex> lock(mtx);
        return wakeups;
    }

    Words events_seen()
    {
        const std::lock_guard<std::mutex> lock(mtx);
        return events;
    }

    bool status_seen(const std::string& msg)
    {
        const std::lock_guard<std::mutex> lock(mtx);
        return std::find(statuses.begin(), statuses.end(), msg) != statuses.end();
    }

    void clear()
    {
        const std::lock_guard<std::mutex> lock(mtx);
        wakeups.clear();
        events.clear();
        statuses.clear();
    }
};

// The engine started on a fresh configuration directory, stopped and
// terminated again at the end.
class RunningEngine {
public:
    // Clears the shared lists first, so nothing recorded for an earlier engine can satisfy a wait.
    // init_system has to come before start_service, as it sets the directory and makes the pipes
    // the service threads open; && skips the start when it fails. The fresh directory has no
    // scenario file, so the lines played are those given to send().
    RunningEngine() : dir_(kuv::test::make_temp_dir("/tmp/sim-engine-test-"))
    {
        Callbacks::instance().clear();
        started_ =
            init_system("0001", dir_.c_str(), nullptr, &Callbacks::on_wakeup, nullptr, nullptr, nullptr, nullptr,
                        &Callbacks::on_event, &Callbacks::on_status, nullptr, nullptr, nullptr, nullptr, 0.45) == 0 &&
            start_service() == 0;
    }
    // A copy would stop the engine and delete the directory a second time. The engine itself is
    // one static object, so two RunningEngines must not be alive together either.
    RunningEngine(const RunningEngine&) = delete;
    RunningEngine& operator=(const RunningEngine&) = delete;
    // The order matters: stop_service joins the engine's threads, and both calls still write to
    // the journal, so the directory goes last. After a failed start there is no stop descriptor
    // and stop_service joins nothing. This also runs when an ASSERT leaves the test early.
    ~RunningEngine()
    {
        stop_service();
        terminate_system();
        std::filesystem::remove_all(dir_);
    }

    // A constructor cannot use ASSERT macros, so each test asserts this before it goes on.
    bool started() const { return started_; }

    // Lines as `say` sends them, once the engine's pipe thread has the pipe
    // open (before that the open finds no reader).
    bool send(const std::string& lines) const
    {
        kuv::UniqueFd pipe;
        // O_NONBLOCK makes an open without a reader fail at once instead of blocking, so it can be
        // retried. The descriptor closes on return, which the engine does not see as end of file
        // because it holds the pipe open for writing too. Each line needs its line feed: the
        // engine keeps an unfinished line pending.
        kuv::test::eventually([&] {
            pipe.reset(::open((dir_ + "/engine.pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return pipe.valid();
        });
        return pipe.valid() && kuv::write_all(pipe.get(), lines);
    }

    // Can be read while the engine runs, as each line is appended with one write. The engine
    // journals a callback before making it, so once a status has been seen here, its line and
    // those of the lines played before it are in the file.
    std::vector<sim::EngineJournalEntry> journal() const
    {
        std::vector<sim::EngineJournalEntry> entries;
        std::istringstream journal(kuv::test::read_file(dir_ + "/engine.journal"));
        for (std::string line; std::getline(journal, line);) {
            if (auto entry = sim::parse_engine_journal_line(line)) {
                entries.push_back(std::move(*entry));
            }
        }
        return entries;
    }

    // The dialog ids of the wake-ups the journal says were not heard for a
    // muted microphone.
    Words unheard() const
    {
        Words dialogs;
        for (const auto& entry : journal()) {
            // A missing field gives an empty optional, which compares unequal to the text, so such
            // an entry is passed over.
            if (entry.kind == "callback" && entry.name == "wakeup_unheard" &&
                entry.field("reason") == "microphone muted") {
                // A wake-up journalled without its dialog id shows up as "?" and fails the
                // comparison instead of vanishing.
                dialogs.push_back(entry.field("dialog_id").value_or("?"));
            }
        }
        return dialogs;
    }

    // The "<dialog id> <type>" of the events the journal says the cloud
    // could not deliver.
    Words undelivered() const
    {
        Words events;
        for (const auto& entry : journal()) {
            if (entry.kind == "callback" && entry.name == "net_event_undelivered" &&
                entry.field("reason") == "cloud connection down") {
                events.push_back(entry.field("id").value_or("?") + " " + entry.field("type").value_or("?"));
            }
        }
        return events;
    }

    // When the journal says the status callback with this message came.
    std::optional<std::uint64_t> status_ns(const std::string& msg) const
    {
        // The first match wins, so a message should be used once per run. The stamp is taken after
        // the line's delay and just before the callback.
        for (const auto& entry : journal()) {
            if (entry.kind == "callback" && entry.name == "net_status" && entry.field("msg") == msg) {
                return entry.mono_ns;
            }
        }
        return std::nullopt;
    }

private:
    std::string dir_;
    bool started_ = false;
};

struct MuteCase {
    const char* name;
    std::vector<int> mute_calls;  // before the wake-up, in order
    bool heard;
};

// Found by GoogleTest through the argument's type; failures then show the case's name rather than
// its raw bytes.
void PrintTo(const MuteCase& c, std::ostream* os)
{
    *os << c.name;
}

class MuteSequence : public testing::TestWithParam<MuteCase> {};

TEST_P(MuteSequence, AWakeUpIsHeardOnlyWithTheMicrophoneOn)
{
    const MuteCase& c = GetParam();
    const RunningEngine engine;
    ASSERT_TRUE(engine.started());
    // Each call stores the flag before it returns, so the wake-up sent afterwards meets the last
    // value: {1, 0} ends unmuted, and {1, 1} stays muted because the call sets the state and does
    // not toggle it.
    for (const int mute : c.mute_calls) {
        set_mute_mode(mute);
    }

    // The status line after the wake-up marks that the engine has played it.
    ASSERT_TRUE(engine.send("0 wakeup d-1 小酷小酷 30.5\n0 status CONNECTED played\n"));
    // One thread plays the pipe's lines in order, so after this an empty wake-up list means the
    // wake-up was dropped, not that it is still to come.
    ASSERT_TRUE(kuv::test::eventually([] { return Callbacks::instance().status_seen("played"); }));

    EXPECT_EQ(Callbacks::instance().wakeups_seen(), c.heard ? Words{"d-1"} : Words{});
    EXPECT_EQ(engine.unheard(), c.heard ? Words{} : Words{"d-1"});
}

INSTANTIATE_TEST_SUITE_P(SimEngineMute, MuteSequence,
                         testing::Values(MuteCase{"never_muted", {}, true}, MuteCase{"muted", {1}, false},
                                         MuteCase{"muted_then_on_again", {1, 0}, true},
                                         MuteCase{"muted_twice", {1, 1}, false}),
                         [](const testing::TestParamInfo<MuteCase>& param_info) {
                             // Becomes part of the test's name, so it must be unique within the
                             // suite and hold just letters, digits and underscores.
                             return std::string(param_info.param.name);
                         });

TEST(SimEngineMute, ANewInitSystemStartsWithTheMicrophoneOn)
{
    {
        // The inner scope stops this engine before the next one starts. The muted flag lives in
        // the engine's static state and survives the stop, so d-2 is heard only because
        // init_system resets it.
        const RunningEngine muted;
        ASSERT_TRUE(muted.started());
        set_mute_mode(1);
    }
    const RunningEngine engine;
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(engine.send("0 wakeup d-2 小酷小酷 30.5\n"));
    EXPECT_TRUE(kuv::test::eventually([] { return Callbacks::instance().wakeups_seen() == Words{"d-2"}; }));
}

struct CloudCase {
    const char* name;
    std::vector<std::string> codes;  // status lines before the events, in order
    bool cloud_up;
};

void PrintTo(const CloudCase& c, std::ostream* os)
{
    *os << c.name;
}

class CloudConnection : public testing::TestWithParam<CloudCase> {};

// The cloud's results come only while it is connected; voice activity and
// errors are the engine's own.
TEST_P(CloudConnection, TheCloudsResultsComeOnlyWhileItIsConnected)
{
    const CloudCase& c = GetParam();
    const RunningEngine engine;
    ASSERT_TRUE(engine.started());
    std::string lines;
    for (const std::string& code : c.codes) {
        // The message differs from "played", so these lines cannot end the wait below early.
        lines += "0 status " + code + " moved\n";
    }
    // Each of the five event types once, with the marker last. IDLE is a code that leaves the
    // connection as it was.
    lines +=
        "0 event d-1 VAD VAD_END\n"
        "0 event d-1 FINAL_RESULT 0 天气\n"
        "0 event d-1 TEMP_RESULT 0 天\n"
        "0 event d-1 ERROR 7 lost\n"
        "0 event d-1 SEMANTICS 0 {}\n"
        "0 status IDLE played\n";
    ASSERT_TRUE(engine.send(lines));
    ASSERT_TRUE(kuv::test::eventually([] { return Callbacks::instance().status_seen("played"); }));

    // The three types that come from the cloud, in the order sent: final result 0, partial result
    // 1, semantics 4.
    const Words results = {"d-1 0", "d-1 1", "d-1 4"};
    if (c.cloud_up) {
        EXPECT_EQ(Callbacks::instance().events_seen(), (Words{"d-1 3", "d-1 0", "d-1 1", "d-1 2", "d-1 4"}));
        EXPECT_EQ(engine.undelivered(), Words{});
    } else {
        // With the list below this accounts for all five events: two called back, three journalled
        // as undelivered.
        EXPECT_EQ(Callbacks::instance().events_seen(), (Words{"d-1 3", "d-1 2"}));
        EXPECT_EQ(engine.undelivered(), results);
    }
}

// "never_reported" relies on init_system starting with the cloud up. "closed_then_slow" shows that
// a code which says nothing of the connection keeps it down: CLOSED sets false and SLOW_SPEED
// leaves false.
INSTANTIATE_TEST_SUITE_P(SimEngineCloud, CloudConnection,
                         testing::Values(CloudCase{"never_reported", {}, true}, CloudCase{"closed", {"CLOSED"}, false},
                                         CloudCase{"reconnecting", {"RECONNECTING"}, false},
                                         CloudCase{"shut_down", {"SHUTDOWN"}, false},
                                         CloudCase{"closed_then_connected", {"CLOSED", "CONNECTED"}, true},
                                         CloudCase{"closed_then_recovered", {"CLOSED", "RECOVERED"}, true},
                                         CloudCase{"closed_then_slow", {"CLOSED", "SLOW_SPEED"}, false},
                                         CloudCase{"connected_then_idle", {"CONNECTED", "IDLE"}, true}),
                         [](const testing::TestParamInfo<CloudCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(SimEngineCloud, ANewInitSystemStartsWithTheCloudUp)
{
    {
        const RunningEngine closed;
        ASSERT_TRUE(closed.started());
        ASSERT_TRUE(closed.send("0 status CLOSED gone\n"));
        // The engine stores the new connection state before this callback, so seeing "gone" proves
        // the cloud was down when the first engine stopped. Without the wait, the stop could come
        // before the line was played and the test would prove nothing.
        ASSERT_TRUE(kuv::test::eventually([] { return Callbacks::instance().status_seen("gone"); }));
    }
    const RunningEngine engine;
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(engine.send("0 event d-2 SEMANTICS 0 {}\n"));
    EXPECT_TRUE(kuv::test::eventually([] { return Callbacks::instance().events_seen() == Words{"d-2 4"}; }));
}

// A line the engine cannot play is skipped after its delay: the line after
// it keeps its moment.
TEST(SimEngineLines, ASkippedLineStillTakesItsDelay)
{
    const RunningEngine engine;
    ASSERT_TRUE(engine.started());
    // SEMANTIC lacks the final S of the real type name, so the line cannot be parsed, but its
    // delay of 300 can.
    ASSERT_TRUE(
        engine.send("0 status CONNECTED before\n"
                    "300 event d-1 SEMANTIC 0 {}\n"
                    "0 status CONNECTED after\n"));
    ASSERT_TRUE(kuv::test::eventually([] { return Callbacks::instance().status_seen("after"); }));

    const auto before = engine.status_ns("before");
    const auto after = engine.status_ns("after");
    ASSERT_TRUE(before && after);
    // 300 ms in nanoseconds. Just a lower bound, since a busy machine may make the gap longer.
    EXPECT_GE(*after - *before, 300'000'000U);
    const auto journal = engine.journal();
    const auto bad = std::find_if(journal.begin(), journal.end(),
                                  [](const sim::EngineJournalEntry& entry) { return entry.name == "bad_line"; });
    // Must stop the test here, as the iterator is dereferenced next.
    ASSERT_NE(bad, journal.end());
    EXPECT_EQ(bad->field("line"), "300 event d-1 SEMANTIC 0 {}");
    // Looks for the part that names the rejected word, leaving the rest of the error text free to
    // change.
    EXPECT_NE(bad->field("error").value_or("").find("unknown type 'SEMANTIC'"), std::string::npos);
}

}  // namespace
}  // namespace simengine
