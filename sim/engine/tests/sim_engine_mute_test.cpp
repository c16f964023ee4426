// The stand-in engine run for real on lines sent through its pipe: the
// microphone mute (wake-up lines after set_mute_mode calls) and lines it
// cannot read, and what it called back and journalled for them.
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
    Words statuses;  // messages

    static Callbacks& instance()
    {
        static Callbacks callbacks;
        return callbacks;
    }

    static int on_wakeup(void*, const char* dialog_id, const char*, float, int, float, int)
    {
        Callbacks& self = instance();
        const std::lock_guard<std::mutex> lock(self.mtx);
        self.wakeups.emplace_back(dialog_id);
        return 0;
    }

    static void on_status(networkStatusCode, const char* msg)
    {
        Callbacks& self = instance();
        const std::lock_guard<std::mutex> lock(self.mtx);
        self.statuses.emplace_back(msg);
    }

    Words wakeups_seen()
    {
        const std::lock_guard<std::mutex> lock(mtx);
        return wakeups;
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
        statuses.clear();
    }
};

// The engine started on a fresh configuration directory, stopped and
// terminated again at the end.
class RunningEngine {
public:
    RunningEngine() : dir_(kuv::test::make_temp_dir("/tmp/sim-engine-test-"))
    {
        Callbacks::instance().clear();
        started_ = init_system("0001", dir_.c_str(), nullptr, &Callbacks::on_wakeup, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &Callbacks::on_status, nullptr, nullptr, nullptr, nullptr, 0.45) == 0 &&
                   start_service() == 0;
    }
    RunningEngine(const RunningEngine&) = delete;
    RunningEngine& operator=(const RunningEngine&) = delete;
    ~RunningEngine()
    {
        stop_service();
        terminate_system();
        std::filesystem::remove_all(dir_);
    }

    bool started() const { return started_; }

    // Lines as `say` sends them, once the engine's pipe thread has the pipe
    // open (before that the open finds no reader).
    bool send(const std::string& lines) const
    {
        kuv::UniqueFd pipe;
        kuv::test::eventually([&] {
            pipe.reset(::open((dir_ + "/engine.pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return pipe.valid();
        });
        return pipe.valid() && kuv::write_all(pipe.get(), lines);
    }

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
            if (entry.kind == "callback" && entry.name == "wakeup_unheard" &&
                entry.field("reason") == "microphone muted") {
                dialogs.push_back(entry.field("dialog_id").value_or("?"));
            }
        }
        return dialogs;
    }

    // When the journal says the status callback with this message came.
    std::optional<std::uint64_t> status_ns(const std::string& msg) const
    {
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
    for (const int mute : c.mute_calls) {
        set_mute_mode(mute);
    }

    // The status line after the wake-up marks that the engine has played it.
    ASSERT_TRUE(engine.send("0 wakeup d-1 小酷小酷 30.5\n0 status CONNECTED played\n"));
    ASSERT_TRUE(kuv::test::eventually([] { return Callbacks::instance().status_seen("played"); }));

    EXPECT_EQ(Callbacks::instance().wakeups_seen(), c.heard ? Words{"d-1"} : Words{});
    EXPECT_EQ(engine.unheard(), c.heard ? Words{} : Words{"d-1"});
}

INSTANTIATE_TEST_SUITE_P(SimEngineMute, MuteSequence,
                         testing::Values(MuteCase{"never_muted", {}, true}, MuteCase{"muted", {1}, false},
                                         MuteCase{"muted_then_on_again", {1, 0}, true},
                                         MuteCase{"muted_twice", {1, 1}, false}),
                         [](const testing::TestParamInfo<MuteCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(SimEngineMute, ANewInitSystemStartsWithTheMicrophoneOn)
{
    {
        const RunningEngine muted;
        ASSERT_TRUE(muted.started());
        set_mute_mode(1);
    }
    const RunningEngine engine;
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(engine.send("0 wakeup d-2 小酷小酷 30.5\n"));
    EXPECT_TRUE(kuv::test::eventually([] { return Callbacks::instance().wakeups_seen() == Words{"d-2"}; }));
}

// A line the engine cannot play is skipped after its delay: the line after
// it keeps its moment.
TEST(SimEngineLines, ASkippedLineStillTakesItsDelay)
{
    const RunningEngine engine;
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(
        engine.send("0 status CONNECTED before\n"
                    "300 event d-1 SEMANTIC 0 {}\n"
                    "0 status CONNECTED after\n"));
    ASSERT_TRUE(kuv::test::eventually([] { return Callbacks::instance().status_seen("after"); }));

    const auto before = engine.status_ns("before");
    const auto after = engine.status_ns("after");
    ASSERT_TRUE(before && after);
    EXPECT_GE(*after - *before, 300'000'000U);
    const auto journal = engine.journal();
    const auto bad = std::find_if(journal.begin(), journal.end(),
                                  [](const sim::EngineJournalEntry& entry) { return entry.name == "bad_line"; });
    ASSERT_NE(bad, journal.end());
    EXPECT_EQ(bad->field("line"), "300 event d-1 SEMANTIC 0 {}");
    EXPECT_NE(bad->field("error").value_or("").find("unknown type 'SEMANTIC'"), std::string::npos);
}

}  // namespace
}  // namespace simengine
