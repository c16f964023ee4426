/*
 * Checks how the daemon posts a record to a service: it writes the record into the service's
 * shared memory mailbox, then signals the process that made the mailbox. The Channel tests store a
 * mailbox id and a pid in app_data, run a post, and compare the mailbox bytes, the exact log lines
 * and the signal the peer reports. Discovery covers finding a pid by name in /proc, and
 * MailboxLookup finding a segment through its ftok key. Peers are real processes and segments
 * under the services' own names and keys, so one peer must be gone before the next of its kind is
 * made.
 */
#include "parlomat/devices/device_channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parlomat/state/app_data.h"
#include "posix/pidfd.h"
#include "tests/support/daemon_lines.h"
#include "tests/support/in_process/channel_peers.h"
#include "tests/support/in_process/daemon_log.h"
#include "tests/support/in_process/daemon_record.h"

namespace kuv {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// A byte no post writes, so that anything a post leaves untouched shows.
constexpr char k_stale = '\xAB';

std::string zeros(size_t count)
{
    return std::string(count, '\0');
}
std::string stale(size_t count)
{
    return std::string(count, k_stale);
}

// What the tests need to know of one channel and one post on it. The cleared
// lengths, signals and records are written out here on purpose, a second
// copy independent of mailbox/: a change there that moves what the
// services receive fails these tests rather than passing with them.
struct ChannelCase {
    // Name of the posting function, which is also the prefix of the log lines that a post writes;
    // the expected messages are built from it.
    const char* poster;
    const char* service;
    // Path and project id go to ftok together, so a peer's mailbox gets the same key that the
    // daemon's lookup computes.
    const char* key_path;
    int project_id;
    // Pointers to the app_data members that hold this channel's mailbox id and pid. They let one
    // test body run over both channels by writing `data_->*channel.pid`.
    int app_data::*shm_id;
    int app_data::*pid;
    // Bytes a post sets from the start of the mailbox: the record, then zeros up to this length. A
    // record has to be shorter than this, so that at least one zero byte follows it.
    size_t clear_length;
    int signal;
    const char* signal_name;
    // Captures nothing and reads global_data only when called, so a ChannelCase can be built
    // before the fixture's data is filled in.
    std::function<void()> post;
    // The player's record takes its volume from app_data, so this text matches only while
    // current_volume_ is 90. A test that changes the volume has to spell out its own record.
    std::string record;  // what `post` writes at the volume of 90
};

ChannelCase led_channel()
{
    // The record "0 1\n" is 4 bytes, so a correct post leaves 124 zeros after it in the 128
    // cleared bytes.
    return {"notify_service_ledctrl",
            k_ledctrl_mailbox.service_name,
            k_ledctrl_mailbox.key_path,
            k_ledctrl_mailbox.project_id,
            &app_data::shm_id_ledctrl_,
            &app_data::service_pid_ledctrl_,
            128,
            SIGUSR1,
            "SIGUSR1",
            [] {
                notify_service_ledctrl(*global_data, OperateServiceLED::Op_LED_Mode,
                                       OperateServiceLED::LEDMode::LED_All_dimmed);
            },
            "0 1\n"};
}

ChannelCase player_channel()
{
    // Both URIs are empty here, yet each keeps its separator: "7", three spaces, "90" and a last
    // space make 7 bytes. Dropping an empty field would shift the volume into a URI's place.
    return {"notify_service_mediaplayer",
            k_mediaplayer_mailbox.service_name,
            k_mediaplayer_mailbox.key_path,
            k_mediaplayer_mailbox.project_id,
            &app_data::shm_id_mediaplayer_,
            &app_data::service_pid_mediaplayer_,
            2048,
            SIGUSR2,
            "SIGUSR2",
            [] { notify_service_mediaplayer(*global_data, KuvPlayerOpration::Op_volume_up, "", ""); },
            "7   90 "};
}

std::vector<ChannelCase> both_channels()
{
    return {led_channel(), player_channel()};
}

// The peer of a channel: a process under the service's name that made its
// mailbox under the channel's key (twice the cleared length, so writes past
// the cleared area show) and reports the signals it receives.
class Channel : public testing::Test {
protected:
    // The posts work on *global_data while the tests write through data_, so both have to name the
    // same object. It is made anew for each test, which keeps ids, pids and the volume of one test
    // out of the next.
    void SetUp() override { data_ = &test::make_app_data(); }

    static key_t channel_key(const ChannelCase& channel)
    {
        // ftok needs a path that exists. Append mode creates a missing file and keeps the content
        // of one already there; if the path is a directory, the open just fails and ftok still
        // works on it.
        std::ofstream(channel.key_path, std::ios::app).flush();
        return ::ftok(channel.key_path, channel.project_id);
    }

    // A service the daemon does not know of yet.
    static std::unique_ptr<test::ServicePeer> new_service(const ChannelCase& channel,
                                                          std::vector<std::string> more_args = {})
    {
        // The mailbox is twice the cleared length, which expect_mailbox relies on when it reads
        // the second half. app_data is left alone, so a post has to discover this service by
        // itself.
        auto service = std::make_unique<test::ServicePeer>(channel.service, channel_key(channel),
                                                           2 * channel.clear_length, std::move(more_args));
        // Has to come before the first post: zeros in a fresh segment could not be told from zeros
        // that the post wrote.
        service->mailbox.fill(k_stale);
        return service;
    }

    // Stores the mailbox id and pid as if an earlier lookup had found them, so a post can deliver
    // without logging a new lookup. The caller keeps the returned object for as long as the
    // service should exist.
    std::unique_ptr<test::ServicePeer> peer(const ChannelCase& channel)
    {
        auto service = new_service(channel);
        data_->*channel.shm_id = service->mailbox.id();
        data_->*channel.pid = service->process.pid();
        return service;
    }

    // A mailbox under the channel's key that no service made.
    std::unique_ptr<test::SharedSegment> orphan_mailbox(const ChannelCase& channel)
    {
        // The segment is made by the test itself, so its maker does not run under the service's
        // name and a lookup finds the mailbox but no service to signal.
        auto segment = std::make_unique<test::SharedSegment>(channel_key(channel), 2 * channel.clear_length);
        segment->fill(k_stale);
        data_->*channel.shm_id = segment->id();
        return segment;
    }

    // A process under the service's name that has no mailbox.
    std::unique_ptr<test::SignalRecorder> peer_process(const ChannelCase& channel)
    {
        // Sets the pid only; the mailbox id in app_data stays as it was, for the test to choose.
        auto peer = std::make_unique<test::SignalRecorder>(channel.service);
        data_->*channel.pid = peer->pid();
        return peer;
    }

    // Reads the segment in two halves, from begin offset to end offset. For the LED record that
    // means 4 record bytes and 124 zeros, then 128 stale bytes which show that nothing was written
    // past the cleared area. The segment has to be twice the cleared length.
    void expect_mailbox(const test::SharedSegment& segment, const ChannelCase& channel, const std::string& record)
    {
        // Strictly less, so that a terminating zero is part of the comparison. It also keeps the
        // subtraction below from wrapping around, as both sizes are unsigned.
        ASSERT_LT(record.size(), channel.clear_length);
        EXPECT_EQ(segment.bytes(0, channel.clear_length), record + zeros(channel.clear_length - record.size()));
        EXPECT_EQ(segment.bytes(channel.clear_length, 2 * channel.clear_length), stale(channel.clear_length));
    }

    // Posts and checks that `record` is in the mailbox and was announced.
    void expect_delivered(test::ServicePeer& service, const ChannelCase& channel, const std::string& record,
                          const std::function<void()>& post)
    {
        // Refilled on each call, so that in a loop the bytes of the previous record cannot pass
        // for those of this one.
        service.mailbox.fill(k_stale);
        const auto messages = test::debug_messages_of(post);
        expect_mailbox(service.mailbox, channel, record);
        const std::string poster(channel.poster);
        // The list is exact: a "looked up ... again" line would fail it. Each use therefore also
        // proves that the post relied on the pid and mailbox id it already had.
        EXPECT_THAT(messages,
                    ElementsAre(poster + " sending data: " + record, poster + " sent " + channel.signal_name));
        expect_signal_from_us(service.process, channel.signal);
    }

    // Takes the next signal the peer reports and checks that it came from this process through
    // sigqueue with a value of 0. SI_QUEUE tells it from a plain kill, which would carry SI_USER.
    // The peer must have no unread signal from an earlier post, or that one would be compared
    // instead.
    void expect_signal_from_us(test::SignalRecorder& peer, int signal)
    {
        const auto received = peer.next();
        ASSERT_TRUE(received) << "the peer received no signal";
        EXPECT_EQ(received->signal, signal);
        EXPECT_EQ(received->code, SI_QUEUE);
        EXPECT_EQ(received->sender, ::getpid());
        EXPECT_EQ(received->value, 0);
        EXPECT_TRUE(peer.received_nothing()) << "a second signal reached the peer";
    }

    app_data* data_ = nullptr;
};

TEST_F(Channel, LedRecordIsTheTwoNumbersAndALineFeedFollowedByZeros)
{
    const ChannelCase led = led_channel();
    const auto service = peer(led);
    struct Case {
        OperateServiceLED::SettingType type;
        int value;
        std::string record;
    };
    // The speaking case spells its record in hex, which pins the bytes themselves: digit 0, space,
    // digit 5, line feed. The Listen cases show that negative numbers and INT_MIN, the longest
    // value, are written in full.
    const Case cases[] = {
        {OperateServiceLED::Op_LED_Mode, OperateServiceLED::LEDMode::LED_Light_Blue_circle, "0 9\n"},
        {OperateServiceLED::Op_LED_Mode, OperateServiceLED::LEDMode::LED_Speaking, std::string("\x30\x20\x35\x0A")},
        {OperateServiceLED::Op_LED_Listen, 359, "2 359\n"},
        {OperateServiceLED::Op_LED_Listen, -45, "2 -45\n"},
        {OperateServiceLED::Op_LED_Listen, INT_MIN, "2 -2147483648\n"},
        {OperateServiceLED::Op_LED_Mode, OperateServiceLED::LEDMode::LED_All_dimmed, "0 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        expect_delivered(*service, led, c.record, [&] { notify_service_ledctrl(*global_data, c.type, c.value); });
    }
}

TEST_F(Channel, PlayerRecordIsFourSpaceSeparatedFieldsFollowedByZeros)
{
    const ChannelCase player = player_channel();
    const auto service = peer(player);
    struct Case {
        int op;
        std::string tts_uri;
        std::string content_uri;
        int volume;
        std::string record;
    };
    // The longest record that still leaves its terminating zero byte inside
    // the cleared area.
    const std::string longest_tts(2040, 'x');
    // The last case is 2 bytes of "1 ", 2040 of URI and 5 of "  90 ", 2047 in all, so its zero
    // byte is the last of the 2048 cleared ones. Operation -1 and volume 206 show that numbers go
    // out as given, without a range check.
    const Case cases[] = {
        {KuvPlayerOpration::Op_volume_up, "", "", 90, "7   90 "},
        {KuvPlayerOpration::Op_wakeup, "/res/wakeup_1_ai.mp3", "", 90, "0 /res/wakeup_1_ai.mp3  90 "},
        {KuvPlayerOpration::Op_play, "/tmp/tts_file.mp3", "http://music.example/a song.mp3", 90,
         "1 /tmp/tts_file.mp3 http://music.example/a%20song.mp3 90 "},
        {KuvPlayerOpration::Op_volume_up, "", "", 206, "7   206 "},
        {KuvPlayerOpration::Op_play_next, "/tmp/tts_file.mp3", "好的.mp3", 11, "2 /tmp/tts_file.mp3 好的.mp3 11 "},
        {-1, "", "", 90, "-1   90 "},
        {KuvPlayerOpration::Op_play, longest_tts, "", 90, "1 " + longest_tts + "  90 "},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters because the longest record would otherwise put 2047 bytes into each
        // failure message.
        SCOPED_TRACE(c.record.substr(0, 40));
        // The volume is no argument of the post; it is read from app_data, so it has to be set
        // before the call.
        data_->current_volume_ = c.volume;
        expect_delivered(*service, player, c.record,
                         [&] { notify_service_mediaplayer(*global_data, c.op, c.tts_uri, c.content_uri); });
    }
}

// The player may not have read the last record yet: a refused one must
// leave it in the mailbox, neither wiped nor overwritten in part.
TEST_F(Channel, PlayerRecordThatDoesNotFitIsRefused)
{
    const ChannelCase player = player_channel();
    const auto service = peer(player);
    // 2048 is the first length refused: the record alone would fill the cleared area and leave no
    // room for its zero byte. 5000 is past the end of the whole 4096-byte test mailbox.
    for (size_t length : {size_t{2048}, size_t{5000}}) {
        SCOPED_TRACE(length);
        // Puts a complete record in place and takes its signal off the peer, so that the checks
        // after the refused post see only what that post did.
        expect_delivered(*service, player, player.record, player.post);
        // "1 " + uri + "  90 " makes a record of `length` bytes.
        const std::string tts_uri(length - 7, 'x');
        const auto messages = test::debug_messages_of(
            [&] { notify_service_mediaplayer(*global_data, KuvPlayerOpration::Op_play, tts_uri, ""); });
        EXPECT_THAT(messages, ElementsAre("notify_service_mediaplayer record of " + std::to_string(length) +
                                          " bytes does not fit the mailbox, not sent"));
        // Still the earlier record, its zeros and the stale half: the length has to be checked
        // before the mailbox is cleared, not between clearing and writing.
        expect_mailbox(service->mailbox, player, player.record);
        EXPECT_TRUE(service->process.received_nothing());
    }
}

// The speech still reaches the player, so the user is answered and the ring
// leaves its speaking pattern.
TEST_F(Channel, ContentUrlThatDoesNotFitIsLeftOutAndItsLengthLogged)
{
    const ChannelCase player = player_channel();
    const auto service = peer(player);
    for (size_t length : {size_t{2048}, size_t{1024 * 1024}}) {
        SCOPED_TRACE(length);
        const std::string url = "http://music.test/" + std::string(length - 18, 'x');
        service->mailbox.fill(k_stale);
        const auto messages = test::debug_messages_of(
            [&] { notify_service_mediaplayer(*global_data, KuvPlayerOpration::Op_play, k_tts_file_path, url); });
        // Without the URL its field is empty but its separators stay, hence two spaces before the
        // volume.
        const std::string record = std::string("1 ") + k_tts_file_path + "  90 ";
        expect_mailbox(service->mailbox, player, record);
        EXPECT_THAT(messages,
                    ElementsAre("notify_service_mediaplayer content URL of " + std::to_string(length) +
                                    " bytes does not fit the mailbox, posted without it",
                                daemon_lines::k_player_post + record, "notify_service_mediaplayer sent SIGUSR2"));
        expect_signal_from_us(service->process, SIGUSR2);
    }
}

// The player splits its record at spaces and stops at the first zero byte.
TEST_F(Channel, ContentUrlBytesThatWouldSplitOrCutTheRecordArePercentEncoded)
{
    struct Case {
        std::string url;
        std::string in_record;
    };
    // The zero-byte case gives its length, 25, because a string built from the bare literal would
    // end after "a". The last case shows what must pass unchanged: an existing %25 is not encoded
    // a second time, and the UTF-8 bytes and the characters ? = & ~ stay as they are.
    const std::vector<Case> cases = {
        {"http://music.test/a b.mp3", "http://music.test/a%20b.mp3"},
        {std::string("http://music.test/a\0b.mp3", 25), "http://music.test/a%00b.mp3"},
        {"http://music.test/\t\n\r\x1F\x7F", "http://music.test/%09%0A%0D%1F%7F"},
        {"http://music.test/100%25/月亮.mp3?a=1&b=~", "http://music.test/100%25/月亮.mp3?a=1&b=~"},
    };
    const ChannelCase player = player_channel();
    const auto service = peer(player);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_record);
        expect_delivered(*service, player, "1 /tmp/tts_file.mp3 " + c.in_record + " 90 ", [&] {
            notify_service_mediaplayer(*global_data, KuvPlayerOpration::Op_play, k_tts_file_path, c.url);
        });
    }
}

TEST_F(Channel, UnusableMailboxIdWritesNothingAndSendsNoSignal)
{
    // The segment lives only in the inner block; after that its id names no segment, as after a
    // service has gone. That differs from -1, which was never an id.
    int removed_id = -1;
    {
        const test::SharedSegment removed(IPC_PRIVATE, 128);
        removed_id = removed.id();
    }
    for (const ChannelCase& channel : both_channels()) {
        // A process under the service's name is running, yet the lookup below reports pid -1:
        // without a mailbox there is no maker to confirm it against, so it must not be signalled.
        const auto peer = peer_process(channel);
        for (int shm_id : {-1, removed_id}) {
            SCOPED_TRACE(std::string(channel.poster) + " with id " + std::to_string(shm_id));
            data_->*channel.shm_id = shm_id;
            const auto messages = test::debug_messages_of(channel.post);
            const std::string poster(channel.poster);
            // The first two lines may say anything; the test fixes what follows them. The failed
            // lookup does not end the post, which goes on to SHM_LOCK, and that refuses an id
            // without a segment with "Invalid argument".
            EXPECT_THAT(messages,
                        ElementsAre(testing::_, testing::_,
                                    poster + " looked up " + channel.service + " again: pid -1, mailbox -1",
                                    poster + " SHM_LOCK failed: Invalid argument", poster + " lock shared mem failed"));
            EXPECT_TRUE(peer->received_nothing());
        }
    }
}

TEST_F(Channel, RecordIsWrittenWhenThePeerIsGone)
{
    for (const ChannelCase& channel : both_channels()) {
        // -1 stands for no known service, the other pid for one that has ended. Both have to lead
        // to the same new lookup, the same written record and the same failed signal.
        for (pid_t peer : {pid_t{-1}, test::pid_of_a_gone_process()}) {
            SCOPED_TRACE(std::string(channel.poster) + " to pid " + std::to_string(peer));
            const auto segment = orphan_mailbox(channel);
            data_->*channel.pid = peer;
            const auto messages = test::debug_messages_of(channel.post);
            expect_mailbox(*segment, channel, channel.record);
            const std::string poster(channel.poster);
            // The new lookup comes before the write here, as neither pid can be confirmed. It
            // finds the mailbox again but no process, so the record is written and only the signal
            // fails.
            EXPECT_THAT(messages, ElementsAre(poster + " looked up " + channel.service + " again: pid -1, mailbox " +
                                                  std::to_string(segment->id()),
                                              poster + " sending data: " + channel.record,
                                              poster + " queueing " + channel.signal_name + " failed: No such process",
                                              poster + " sent " + channel.signal_name + " error"));
        }
    }
}

// A service that restarts comes back with a new pid and a new mailbox; the
// next post finds both.
TEST_F(Channel, ServiceThatRestartedIsFoundAgainBeforeThePost)
{
    for (const ChannelCase& channel : both_channels()) {
        SCOPED_TRACE(channel.poster);
        auto service = peer(channel);
        expect_delivered(*service, channel, channel.record, channel.post);
        // The old peer has to go first, since the new mailbox uses the same key. app_data still
        // holds the old pid and mailbox id, and that stale state is what the next post starts
        // from.
        service.reset();
        service = new_service(channel);

        const auto messages = test::debug_messages_of(channel.post);
        expect_mailbox(service->mailbox, channel, channel.record);
        const std::string poster(channel.poster);
        EXPECT_THAT(messages,
                    ElementsAre(poster + " looked up " + channel.service + " again: pid " +
                                    std::to_string(service->process.pid()) + ", mailbox " +
                                    std::to_string(service->mailbox.id()),
                                poster + " sending data: " + channel.record, poster + " sent " + channel.signal_name));
        expect_signal_from_us(service->process, channel.signal);
        // The lookup has to store what it found; otherwise each later post would start from the
        // stale values again.
        EXPECT_EQ(data_->*channel.pid, service->process.pid());
        EXPECT_EQ(data_->*channel.shm_id, service->mailbox.id());
    }
}

// The service's old pid may have been given to an unrelated process, which
// a user signal would end.
TEST_F(Channel, PidThatNamesAnotherProgramIsNeverSignalled)
{
    for (const ChannelCase& channel : both_channels()) {
        for (bool service_running : {false, true}) {
            SCOPED_TRACE(std::string(channel.poster) + (service_running ? ", service running" : ", no service"));
            std::unique_ptr<test::ServicePeer> service;
            std::unique_ptr<test::SharedSegment> orphan;
            if (service_running) {
                service = peer(channel);
            } else {
                orphan = orphan_mailbox(channel);
            }
            test::SignalRecorder unrelated("unrelated_program");
            // Has to follow peer(), which stored the right pid. Only the pid is wrong now; the
            // mailbox id still names the segment checked below.
            data_->*channel.pid = unrelated.pid();

            const auto messages = test::debug_messages_of(channel.post);
            expect_mailbox(service ? service->mailbox : *orphan, channel, channel.record);
            EXPECT_TRUE(unrelated.received_nothing()) << "the unrelated process was signalled";
            const std::string poster(channel.poster);
            if (service_running) {
                expect_signal_from_us(service->process, channel.signal);
            } else {
                // With no service to turn to, the post still writes its record and ends with the
                // failed signal. Only the last line is compared, as the lines before it are
                // covered by other tests.
                EXPECT_EQ(messages.back(), poster + " sent " + channel.signal_name + " error");
            }
        }
    }
}

// Any program may run under a service's name (exec -a), and may have been
// started before the service, so that the lookup by name finds it first.
// Only the process that made the mailbox, still as the user who made it, is
// the service.
TEST_F(Channel, OnlyTheProcessThatMadeTheMailboxIsSignalled)
{
    struct Case {
        const char* what;
        std::vector<std::string> service_args;
        bool service_signalled;
    };
    // In the second case the peer gets --then-uid 65534: its pid still matches the maker of the
    // mailbox but its user no longer does. A check of the pid alone would signal it.
    const Case cases[] = {
        {"the service made the mailbox", {}, true},
        {"the maker of the mailbox now runs as another user", {"--then-uid", "65534"}, false},
    };
    for (const ChannelCase& channel : both_channels()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(channel.poster) + ": " + c.what);
            // Started before the service and stored as the known pid, so both the remembered pid
            // and a search by name that stops at the first match would lead to the wrong process.
            test::SignalRecorder impostor(channel.service);
            const auto service = new_service(channel, c.service_args);
            data_->*channel.pid = impostor.pid();
            data_->*channel.shm_id = service->mailbox.id();

            const auto messages = test::debug_messages_of(channel.post);
            expect_mailbox(service->mailbox, channel, channel.record);
            EXPECT_TRUE(impostor.received_nothing()) << "the impostor was signalled";
            const std::string poster(channel.poster);
            // When the maker has changed its user, neither process qualifies: the lookup reports
            // -1 though two processes run under the name. The record is written all the same.
            const int found = c.service_signalled ? service->process.pid() : -1;
            EXPECT_THAT(messages, testing::Contains(poster + " looked up " + channel.service + " again: pid " +
                                                    std::to_string(found) + ", mailbox " +
                                                    std::to_string(service->mailbox.id())));
            if (c.service_signalled) {
                expect_signal_from_us(service->process, channel.signal);
            } else {
                EXPECT_TRUE(service->process.received_nothing());
                EXPECT_EQ(messages.back(), poster + " sent " + channel.signal_name + " error");
            }
        }
    }
}

// A confirmed service is held by a pidfd, which polls readable only once the
// service has exited: later posts neither read /proc nor trust it. Here the
// held service changes its name in /proc after the first post.
TEST_F(Channel, HeldServiceIsSignalledWithoutLookingAtProcAgain)
{
    // Asks for a pidfd of the test process itself, which certainly exists, so a failure means that
    // the system gives out none rather than that the process is missing.
    if (!open_pidfd(::getpid()).valid()) {
        GTEST_SKIP() << "no pidfds here (" << std::strerror(errno) << "); every post checks /proc";
    }
    for (const ChannelCase& channel : both_channels()) {
        SCOPED_TRACE(channel.poster);
        const auto service = new_service(channel, {"--renamed-by-signal"});
        data_->*channel.shm_id = service->mailbox.id();
        data_->*channel.pid = service->process.pid();
        // This first post confirms the service and takes hold of it; its signal also makes the
        // peer change its name.
        expect_delivered(*service, channel, channel.record, channel.post);
        // Makes sure that a search by name no longer finds the service. Without this the second
        // post could succeed through /proc and prove nothing about the held pidfd.
        ASSERT_NE(getServicePid(channel.service), service->process.pid()) << "the service kept its name";
        expect_delivered(*service, channel, channel.record, channel.post);
    }
}

// A held service is not checked before each post: a process that ended
// shows in the refused signal, and the service is looked up again then.
TEST_F(Channel, HeldServiceThatEndedIsLookedUpAgainWhenItsSignalIsRefused)
{
    if (!open_pidfd(::getpid()).valid()) {
        GTEST_SKIP() << "no pidfds here (" << std::strerror(errno) << "); every post checks /proc";
    }
    for (const ChannelCase& channel : both_channels()) {
        SCOPED_TRACE(channel.poster);
        const auto service = peer(channel);
        expect_delivered(*service, channel, channel.record, channel.post);
        // Ends the process but keeps the peer object, so the mailbox stays and can still be read
        // and found by the new lookup.
        service->process.stop();

        const auto messages = test::debug_messages_of(channel.post);
        expect_mailbox(service->mailbox, channel, channel.record);
        const std::string poster(channel.poster);
        // The order differs from that of a service which was never held: the record is written
        // first, and the lookup follows only once the signal has been refused. It finds the
        // mailbox without a running maker, hence pid -1.
        EXPECT_THAT(messages, ElementsAre(poster + " sending data: " + channel.record,
                                          poster + " looked up " + channel.service + " again: pid -1, mailbox " +
                                              std::to_string(service->mailbox.id()),
                                          poster + " queueing " + channel.signal_name + " failed: No such process",
                                          poster + " sent " + channel.signal_name + " error"));
        EXPECT_EQ(data_->*channel.pid, -1);
    }
}

// The daemon's mailbox of a service is whatever segment the service made;
// one smaller than the cleared area takes a record only when the record and
// its zero byte fit, and nothing is ever written past its end.
TEST_F(Channel, MailboxSmallerThanTheClearedAreaIsWrittenOnlyWithinItsSize)
{
    struct Case {
        ChannelCase channel;
        size_t mailbox_size;
        bool fits;
    };
    // Each record needs its own size plus one: the LED's 4 bytes fail in a mailbox of 4 and fit in
    // 5, the player's 7 fail in 7 and fit in 8. A mailbox of 1024 is below the player's cleared
    // length of 2048 but has ample room for the record.
    const Case cases[] = {
        {led_channel(), 4, false},    {led_channel(), 5, true},    {led_channel(), 1, false},
        {player_channel(), 7, false}, {player_channel(), 8, true}, {player_channel(), 1024, true},
    };
    for (const Case& c : cases) {
        const ChannelCase& channel = c.channel;
        SCOPED_TRACE(std::string(channel.poster) + " into " + std::to_string(c.mailbox_size) + " bytes");
        // Built directly, since new_service() fixes the size at twice the cleared length and
        // expect_mailbox() would read beyond a segment this small.
        test::ServicePeer service(channel.service, channel_key(channel), c.mailbox_size);
        service.mailbox.fill(k_stale);
        data_->*channel.shm_id = service.mailbox.id();
        data_->*channel.pid = service.process.pid();

        const auto messages = test::debug_messages_of(channel.post);
        const std::string poster(channel.poster);
        if (c.fits) {
            // Clearing stops at the end of the mailbox: a size of 5 leaves one zero after the LED
            // record, a size of 1024 leaves 1017 after the player's.
            EXPECT_EQ(service.mailbox.bytes(0, c.mailbox_size),
                      channel.record + zeros(c.mailbox_size - channel.record.size()));
            EXPECT_THAT(messages, ElementsAre(poster + " sending data: " + channel.record,
                                              poster + " sent " + channel.signal_name));
            expect_signal_from_us(service.process, channel.signal);
        } else {
            // All stale, so a refused record neither clears the mailbox nor writes the part that
            // would have fitted.
            EXPECT_EQ(service.mailbox.bytes(0, c.mailbox_size), stale(c.mailbox_size));
            EXPECT_THAT(messages, ElementsAre(poster + " record of " + std::to_string(channel.record.size()) +
                                              " bytes does not fit the mailbox of " + std::to_string(c.mailbox_size) +
                                              " bytes, not sent"));
            EXPECT_TRUE(service.process.received_nothing());
        }
    }
}

// Lowers one capability of this thread for as long as it lives.
class WithoutCapability {
public:
    // Declare it as a named local: the capability is back as soon as the object is destroyed, so
    // an unnamed temporary would have no effect on the lines after it.
    explicit WithoutCapability(int capability) : capability_(capability) { change(false); }
    // A copy would raise the capability again when it is destroyed, while the first object is
    // still meant to hold it down.
    WithoutCapability(const WithoutCapability&) = delete;
    WithoutCapability& operator=(const WithoutCapability&) = delete;
    ~WithoutCapability() { change(true); }

private:
    // Reads the thread's capability sets, changes one bit of the effective set and writes them
    // back. The permitted set is not touched, which is what allows the destructor to raise the bit
    // again. It is a function of its own because ASSERT_EQ returns from the function it stands in
    // and cannot be used in a constructor or destructor.
    void change(bool raise)
    {
        // The 0 is the pid field and means the calling thread; other threads keep their
        // capabilities.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, sets), 0);
        // Version 3 spreads the sets over two 32-bit words. CAP_IPC_OWNER is 15, so it is bit 15
        // of word 0. The reference points into `sets`, so the changes below are what capset writes
        // back.
        __u32& effective = sets[CAP_TO_INDEX(capability_)].effective;
        const __u32 bit = CAP_TO_MASK(capability_);
        if (!raise) {
            // Remembered so that the destructor does not raise a capability the thread did not
            // have in effect to begin with.
            was_effective_ = (effective & bit) != 0;
            effective &= ~bit;
        } else if (was_effective_) {
            effective |= bit;
        }
        ASSERT_EQ(::syscall(SYS_capset, &header, sets), 0);
    }

    int capability_;
    bool was_effective_ = false;
};

TEST_F(Channel, MailboxThatCannotBeAttachedIsNotWritten)
{
    for (const ChannelCase& channel : both_channels()) {
        SCOPED_TRACE(channel.poster);
        const auto service = peer(channel);
        // The owner may still pin a segment it may not write to.
        service->mailbox.set_mode(0400);
        // CAP_IPC_OWNER overrides the mode bits of a segment, so with it in effect the mode of
        // 0400 would not stop an attach for writing.
        const WithoutCapability read_only_for_us(CAP_IPC_OWNER);
        const auto messages = test::debug_messages_of(channel.post);
        // Only one line, and no lookup: the service is known and pinning works, so the post has to
        // stop at the attach, before it writes or signals.
        EXPECT_THAT(messages, ElementsAre(StartsWith(std::string(channel.poster) + " attach shared mem failed")));
        EXPECT_EQ(service->mailbox.bytes(0, 2 * channel.clear_length), stale(2 * channel.clear_length));
        EXPECT_TRUE(service->process.received_nothing());
    }
}

// A mailbox the daemon may not even read the status of leaves its service
// unknown: the post says why, rather than only that the service was not
// found.
TEST_F(Channel, MailboxWhoseStatusCannotBeReadIsNamedWithTheReason)
{
    for (const ChannelCase& channel : both_channels()) {
        SCOPED_TRACE(channel.poster);
        const auto service = peer(channel);
        service->mailbox.set_mode(0);
        std::vector<std::string> messages;
        {
            // IPC_STAT needs read permission, which mode 0 denies only without CAP_IPC_OWNER. The
            // inner block ends the restriction right after the post, before the checks.
            const WithoutCapability unreadable_for_us(CAP_IPC_OWNER);
            messages = test::debug_messages_of(channel.post);
        }
        EXPECT_THAT(messages, testing::Contains(std::string(channel.poster) + " shmctl IPC_STAT of mailbox " +
                                                std::to_string(service->mailbox.id()) + " failed: Permission denied"));
        EXPECT_TRUE(service->process.received_nothing());
        service->mailbox.set_mode(0600);
    }
}

// Out of descriptors nothing is found, and the log says why instead of
// leaving it to read as a service that is not running: /proc itself, or the
// processes' command lines (one line for the whole scan).
TEST(Discovery, RunningOutOfDescriptorsIsNamedAsTheReason)
{
    if (test::k_sanitizer_build) {
        GTEST_SKIP() << test::k_sanitizer_needs_descriptors;
    }
    std::vector<std::string> messages;
    // Starts at a value that the lookup must overwrite, so the -1 expected below can only come
    // from the call.
    int pid = 0;
    // With no descriptor left, opendir of /proc is the first thing to fail. The limit is set
    // inside the captured call, so it covers the lookup alone.
    messages = test::debug_messages_of(
        [&] { test::with_descriptors_left(0, [&] { pid = getServicePid(k_ledctrl_mailbox.service_name); }); });
    EXPECT_EQ(pid, -1);
    EXPECT_THAT(messages, ElementsAre("getServicePid opendir /proc failed: Too many open files"));

    // A matching process is running, so the -1 below is due to the missing descriptor and not to a
    // missing service.
    const test::ChildProcess service = test::named_process(k_ledctrl_mailbox.service_name);
    // The one descriptor left goes to /proc itself; after that no command line can be opened. The
    // scan meets this for process after process but has to log it once.
    messages = test::debug_messages_of(
        [&] { test::with_descriptors_left(1, [&] { pid = getServicePid(k_ledctrl_mailbox.service_name); }); });
    EXPECT_EQ(pid, -1);
    EXPECT_THAT(messages, ElementsAre(testing::AllOf(StartsWith("getServicePid cannot read /proc/"),
                                                     testing::EndsWith("/cmdline: Too many open files"))));
}

std::string own_program_base_name()
{
    std::string argv0;
    // The arguments in cmdline are separated by zero bytes, so reading up to the first one gives
    // argv[0].
    std::getline(std::ifstream("/proc/self/cmdline"), argv0, '\0');
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is returned whole.
    return argv0.substr(argv0.rfind('/') + 1);
}

// Pids of /proc in the order in which the directory lists them.
std::vector<pid_t> proc_listing()
{
    std::vector<pid_t> pids;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* entry = ::readdir(proc.get())) {
        // Names that do not start with a digit, such as "self" or "meminfo", convert to 0 and are
        // passed over.
        if (std::atoi(entry->d_name) > 0) {
            pids.push_back(std::atoi(entry->d_name));
        }
    }
    return pids;
}

TEST(Discovery, MatchesTheExactBaseNameOfTheFirstArgument)
{
    struct Case {
        std::string argv0;
        std::vector<std::string> args;
        std::string wanted;
        bool found;
    };
    // The match is on the part of argv[0] after its last slash, case-sensitive and over its full
    // length. So a longer name, a mere prefix and a directory of the wanted name all miss, and so
    // does a wanted name that itself contains a path.
    const Case cases[] = {
        {"/usr/bin/MediaPlayer_Service", {"600", "1"}, "MediaPlayer_Service", true},
        {"MediaPlayer_Service", {"600"}, "MediaPlayer_Service", true},
        {"./services/kuv_ledservice", {"600"}, "kuv_ledservice", true},
        {"MediaPlayer_Service2", {"600"}, "MediaPlayer_Service", false},
        {"mediaplayer_service", {"600"}, "MediaPlayer_Service", false},
        {"MediaPlayer_Service", {"600"}, "mediaplayer_service", false},
        {"MediaPlayer_Service", {"600"}, "MediaPlayer", false},
        {"/opt/MediaPlayer_Service/sleep", {"600"}, "MediaPlayer_Service", false},
        {"/usr/bin/MediaPlayer_Service", {"600"}, "/usr/bin/MediaPlayer_Service", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv0 + " looked up as " + c.wanted);
        // Lives for one round only; a process left over from an earlier case could be found in a
        // later one that expects -1.
        const test::ChildProcess process = test::named_process(c.argv0, c.args);
        EXPECT_EQ(getServicePid(c.wanted), c.found ? process.pid() : -1);
    }
}

TEST(Discovery, NoProcessOfTheNameGivesMinusOne)
{
    // Holds only while no real service or leftover peer of these names is running on the machine.
    EXPECT_EQ(getServicePid(k_mediaplayer_mailbox.service_name), -1);
    EXPECT_EQ(getServicePid(k_ledctrl_mailbox.service_name), -1);
}

TEST(Discovery, OwnProcessIsFoundUnderItsPidNotAsSelf)
{
    // /proc/self leads to this very process too, so the scan has to report the numeric entry.
    EXPECT_EQ(getServicePid(own_program_base_name()), ::getpid());
}

TEST(Discovery, OfTwoProcessesOfTheNameTheFirstListedWins)
{
    const test::ChildProcess one = test::named_process(k_ledctrl_mailbox.service_name);
    const test::ChildProcess two = test::named_process(k_ledctrl_mailbox.service_name);
    // The expected pid is taken from the listing and not from the order of starting, because pids
    // can wrap around and the process started second may then be listed first.
    pid_t first_listed = -1;
    for (pid_t pid : proc_listing()) {
        if (pid == one.pid() || pid == two.pid()) {
            first_listed = pid;
            break;
        }
    }
    ASSERT_NE(first_listed, -1);
    EXPECT_EQ(getServicePid(k_ledctrl_mailbox.service_name), first_listed);
}

// The sandbox's init is bwrap; outside it the tests never unmount anything.
bool inside_device_sandbox()
{
    std::string init;
    // If the command line cannot be read, `init` stays empty and the answer is false, which keeps
    // /tmp mounted.
    std::getline(std::ifstream("/proc/1/cmdline"), init, '\0');
    return init.substr(init.rfind('/') + 1) == "bwrap";
}

// One lookup function with the key it should use. The name is also the expected prefix of its log
// lines and the source of the test's name suffix.
struct LookupCase {
    const char* name;
    int (*lookup)();
    const char* key_path;
    int project_id;
    size_t segment_size;
};

// googletest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const LookupCase& c, std::ostream* out)
{
    *out << c.name;
}

class MailboxLookup : public testing::TestWithParam<LookupCase> {
protected:
    void SetUp() override
    {
        // The path may have been unlinked by an earlier test, and ftok needs it. It is created
        // only when missing, since it may also be a directory, which could not be opened for
        // writing.
        struct stat info {};
        if (::stat(GetParam().key_path, &info) != 0) {
            std::ofstream(GetParam().key_path).put('\n');
        }
    }

    // Puts /tmp back after a test that removed it. Otherwise the directory exists and mkdir just
    // fails, which is ignored.
    void TearDown() override { ::mkdir("/tmp", 01777); }

    // ftok mixes the low 8 bits of the project id into the key, so project_id + 1 on the same path
    // gives a different key.
    key_t key(int project_id) const { return ::ftok(GetParam().key_path, project_id); }

    // /tmp itself is a mount point in the sandbox; it goes only with its mount.
    void remove_key_path() const
    {
        // The skip and the assertions return from this helper only, not from the test that called
        // it, so the caller has to check for both before it goes on.
        const std::string path = GetParam().key_path;
        if (path == "/tmp") {
            if (!inside_device_sandbox()) {
                GTEST_SKIP() << "removes /tmp only inside the device sandbox";
            }
            // MNT_DETACH takes the mount out of the tree even while something still uses it; a
            // plain unmount would then fail as busy. Only after that can rmdir remove the mount
            // point.
            ASSERT_EQ(::umount2("/tmp", MNT_DETACH), 0) << std::strerror(errno);
            ASSERT_EQ(::rmdir("/tmp"), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
        }
    }
};

TEST_P(MailboxLookup, FindsTheSegmentUnderTheChannelKey)
{
    // A decoy on the same path with the neighbouring project id: a lookup that used the wrong id
    // would find this segment instead of failing.
    const test::SharedSegment other_project(key(GetParam().project_id + 1), GetParam().segment_size);
    const test::SharedSegment mailbox(key(GetParam().project_id), GetParam().segment_size);
    int id = -1;
    EXPECT_THAT(test::debug_messages_of([&] { id = GetParam().lookup(); }), IsEmpty());
    EXPECT_EQ(id, mailbox.id());
}

TEST_P(MailboxLookup, NoSegmentUnderTheKeyFailsAndCreatesNone)
{
    const test::SharedSegment other_project(key(GetParam().project_id + 1), GetParam().segment_size);
    int id = 0;
    char key_text[16];
    // The log shows the key in hex with its prefix. At most "0x", 8 digits and the zero byte are
    // needed, 11 of the 16 bytes.
    std::snprintf(key_text, sizeof key_text, "%#x", static_cast<unsigned>(key(GetParam().project_id)));
    EXPECT_THAT(
        test::debug_messages_of([&] { id = GetParam().lookup(); }),
        ElementsAre(std::string(GetParam().name) + " shmget of key " + key_text + " failed: no mailbox under the key",
                    std::string(GetParam().name) + " shmget failed"));
    EXPECT_EQ(id, -1);
    // Without IPC_CREAT shmget only searches, so this shows that the failed lookup left no segment
    // behind. The size of 0 accepts a segment of any size.
    const int found = ::shmget(key(GetParam().project_id), 0, 0);
    // Saved at once, because the expectations that follow may make calls that change errno.
    const int error = errno;
    EXPECT_EQ(found, -1);
    EXPECT_EQ(error, ENOENT);
}

TEST_P(MailboxLookup, MissingKeyPathFailsEvenWithASegmentUnderTheOldKey)
{
    // Has to be made before the path goes, as its key comes from ftok on that path. The segment
    // itself outlives the path, so the lookup fails for want of a key and not of a mailbox.
    const test::SharedSegment mailbox(key(GetParam().project_id), GetParam().segment_size);
    remove_key_path();
    // Stops here when the path could not be removed or must not be; the lookup would then find the
    // segment and the expectations below would be wrong.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    int id = 0;
    EXPECT_THAT(test::debug_messages_of([&] { id = GetParam().lookup(); }),
                ElementsAre(std::string(GetParam().name) + " ftok " + GetParam().key_path +
                                " failed: No such file or directory",
                            std::string(GetParam().name) + " ftok failed"));
    EXPECT_EQ(id, -1);
}

INSTANTIATE_TEST_SUITE_P(Channels, MailboxLookup,
                         testing::Values(LookupCase{"init_shm_for_mediaplayer", init_shm_for_mediaplayer,
                                                    k_mediaplayer_mailbox.key_path, k_mediaplayer_mailbox.project_id,
                                                    2048},
                                         LookupCase{"init_shm_for_ledctrl", init_shm_for_ledctrl,
                                                    k_ledctrl_mailbox.key_path, k_ledctrl_mailbox.project_id, 128}),
                         [](const testing::TestParamInfo<LookupCase>& param_info) {
                             // Strips the common prefix, so "init_shm_for_ledctrl" becomes
                             // "ledctrl". A test name may hold only letters, digits and
                             // underscores, which the key path would not satisfy.
                             return std::string(param_info.param.name).substr(std::string("init_shm_for_").size());
                         });

}  // namespace
}  // namespace kuv
