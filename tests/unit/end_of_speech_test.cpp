// The end of speech for the current dialog, seen from inside the process: at
// the moment the thinking ring is posted, the event line must already be in
// the event log and the engine must not yet have been told to stop listening.
// The stand-in engine journals that call once init_system has given it a
// directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "kuv_sdk.h"
#include "mailbox/mailbox_channels.h"
#include "parlomat/base/event_log.h"
#include "parlomat/engine/cloud_events.h"
#include "parlomat/state/app_data.h"
#include "tests/unit/channel_support.h"
#include "tests/unit/message_hook.h"
#include "tests/unit/test_support.h"

namespace kuv {
namespace {

struct Snapshot {
    std::string event_log;
    std::string engine_journal;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(EndOfSpeech, WritesTheEventLineThenPostsTheThinkingRingThenEndsListening)
{
    app_data& data = test::make_app_data();
    data.dialog_.open("d-1");
    test::ServicePeer led(k_ledctrl_mailbox.service_name, IPC_PRIVATE, k_ledctrl_mailbox.size);
    data.shm_id_ledctrl_ = led.mailbox.id();
    data.service_pid_ledctrl_ = led.process.pid();

    std::string engine_dir = "/tmp/engine-XXXXXX";
    ASSERT_NE(::mkdtemp(engine_dir.data()), nullptr);
    ASSERT_EQ(init_system("0001", engine_dir.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, 0.45),
              0);
    const std::string engine_journal = engine_dir + "/engine.journal";

    std::mutex mtx;
    std::optional<Snapshot> at_thinking_ring;
    const test::HookedDaemonMessages hook([&](const std::string& message) {
        if (message == "notify_service_ledctrl sending data: 0 4\n") {
            const std::lock_guard<std::mutex> lock(mtx);
            at_thinking_ring = Snapshot{test::read_file(k_log_file), test::read_file(engine_journal)};
        }
    });

    net_event_cb("d-1", MERVANI_VAD, EVENT_VAD_END, "");

    const std::lock_guard<std::mutex> lock(mtx);
    ASSERT_TRUE(at_thinking_ring) << "no thinking ring was posted";
    EXPECT_TRUE(contains(at_thinking_ring->event_log, "\tget EVENT_VAD_END\td-1\t\n"));
    EXPECT_FALSE(contains(at_thinking_ring->engine_journal, "set_unwakeup_status"));
    EXPECT_TRUE(contains(test::read_file(engine_journal), "\tcall\tset_unwakeup_status\n"));
    EXPECT_EQ(led.mailbox.bytes(0, 5), std::string("0 4\n", 5));
    const auto received = led.process.next();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->signal, SIGUSR1);
    EXPECT_EQ(data.dialog_.dialog_id(), "d-1") << "the end of speech closed the dialog";
    std::filesystem::remove_all(engine_dir);
}

}  // namespace
}  // namespace kuv
