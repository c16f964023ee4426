// The voice server with a speech cache, in front of the local speech service
// over real HTTP: what a hit asks of the service and logs, which replies are
// kept, and answers that go on when the cache's folder is full or read-only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kuvlogger/kuv_logger.h"
#include "parlomat/speech/speech_cache.h"
#include "parlomat/speech/voice_server.h"
#include "tests/support/files.h"
#include "tests/support/private_mounts.h"
#include "tests/support/speech_service/speech_service_fixture.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Drives a voiceServer over a cache in a new directory per test and checks each synthesis from
// three sides: the origin it reports, what it logs to stdout, and the requests the service wrote
// down. The fixture starts the service before it names the cache's folder, and a test sets the
// service's mode before the synthesis that is to meet it. Servers opened in one test share that
// folder, so a second one stands for a restart. The last two tests mount over the folder inside
// private mounts, and open their server only after the mount is in place.
const std::string k_stopped_storing = "the speech cache keeps no more entries until the daemon restarts";

// The flags of the mount under `path` that a namespace of lesser privilege
// must keep when it mounts there again.
unsigned long locked_flags(const std::string& path)
{
    // With no flags read, the result is 0 and the remount asks for nothing extra. If the mount
    // does have locked flags, the kernel then refuses that remount with EPERM.
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return 0;
    }
    // f_flag cannot be handed to mount as it stands, because the two sets of constants differ in
    // places: on Linux ST_RELATIME has the bit that mount reads as MS_BIND. Hence the translation
    // pair by pair.
    const std::pair<unsigned long, unsigned long> flags[] = {
        {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME},
    };
    unsigned long locked = 0;
    for (const auto& [statvfs_flag, mount_flag] : flags) {
        locked |= (info.f_flag & statvfs_flag) != 0 ? mount_flag : 0;
    }
    return locked;
}

// Splits the log into lines and drops all up to the last "] ", so "[x] [y] done" becomes "done". A
// line without "] " stays whole. A message that is compared in full must not itself contain "] ".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line.substr(line.find("] ") == std::string::npos ? 0 : line.rfind("] ") + 2));
    }
    return lines;
}

class CachedSpeech : public test::SpeechServiceTest {
protected:
    void SetUp() override
    {
        SpeechServiceTest::SetUp();
        base_ = test::make_temp_dir("/tmp/speech-cache-");
        // Only the parent is made here; the folder below it is left to the opening of the cache.
        // The full-folder test relies on this, as it mounts an empty filesystem over the parent
        // first.
        dir_ = base_ + "/speech";
        // The tests match the text of log lines, so the level has to let even the most detailed
        // ones through.
        log::set_level("parlomat", log::Level::trace);
    }
    void TearDown() override { fs::remove_all(base_); }

    std::unique_ptr<voiceServer> cached_server() const
    {
        return std::make_unique<voiceServer>(open_speech_cache(dir_, 1u << 20));
    }

    // The origin starts as uncached, a value no test here expects, so a server that never wrote to
    // the pointer would fail the checks.
    struct Synthesis {
        std::string audio;
        SpeechOrigin origin = SpeechOrigin::uncached;
        std::string log;
    };

    // Captures stdout around this one call, so the log holds the lines of a single synthesis.
    // Googletest allows one stdout capture at a time, so calls must not be nested.
    static Synthesis synthesize(voiceServer& server, const std::string& text)
    {
        Synthesis synthesis;
        testing::internal::CaptureStdout();
        synthesis.audio = server.generate_tts_data_blocking(text, 5, false, &synthesis.origin);
        synthesis.log = testing::internal::GetCapturedStdout();
        return synthesis;
    }

    // Each text answered with the service's speech and none kept, the first
    // failure to keep one, `failure`, logged once in a line with `once`.
    static void expect_fetched_and_never_kept(voiceServer& server, const std::vector<std::string>& texts,
                                              const std::string& failure, const std::string& once = k_stopped_storing)
    {
        // Gathered over all the texts, since the stop must be logged once for the whole run, not
        // once per text.
        std::string log;
        for (const std::string& text : texts) {
            const Synthesis answered = synthesize(server, text);
            // The callers pass a text twice, as in "a", "b", "a": the second "a" is a miss only if
            // the first was not kept.
            EXPECT_EQ(answered.origin, SpeechOrigin::cache_miss) << text;
            EXPECT_TRUE(decodes_as_mp3(answered.audio)) << text;
            log += answered.log;
        }
        EXPECT_THAT(lines_of(log), testing::Contains(HasSubstr(once)).Times(1));
        EXPECT_THAT(log, HasSubstr(failure));
        EXPECT_THAT(log, Not(HasSubstr("store kept")));
    }

    // Lists whatever is in the folder, leftover temporary files included, in no fixed order. The
    // iterator throws if the folder does not exist.
    std::vector<std::string> names_in_cache() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The served requests' texts, once all `count` are there.
    std::vector<std::string> requested_texts(std::size_t count) const
    {
        std::vector<std::string> texts;
        for (const std::string& line : served_requests(count)) {
            // "&text=" is 6 characters long, so start is the first one of the value, which runs to
            // the next space: "&text=%61%62 " gives "%61%62".
            const auto start = line.find("&text=") + 6;
            texts.push_back(line.substr(start, line.find(' ', start) - start));
        }
        return texts;
    }

    std::string base_;
    std::string dir_;
};

TEST_F(CachedSpeech, AHitAsksNothingOfTheServiceAndLogsOneLineForTheFetchsLines)
{
    const auto server = cached_server();
    const Synthesis fetched = synthesize(*server, "a b");
    // "a b" goes out as "%61%62", without its space, so "ab" finds the same entry.
    const Synthesis again = synthesize(*server, "ab");
    const Synthesis other = synthesize(*server, "c");

    EXPECT_TRUE(decodes_as_mp3(fetched.audio));
    EXPECT_EQ(fetched.origin, SpeechOrigin::cache_miss);
    EXPECT_THAT(fetched.log, HasSubstr("get_tts_pcm exit"));
    EXPECT_THAT(fetched.log, HasSubstr("store kept " + std::to_string(fetched.audio.size()) + " bytes as "));
    // Compared inside EXPECT_TRUE so that a failure does not print the audio's bytes.
    EXPECT_TRUE(again.audio == fetched.audio);
    EXPECT_EQ(again.origin, SpeechOrigin::cache_hit);
    const std::string size = std::to_string(fetched.audio.size());
    // ElementsAre takes exactly these two lines in this order, so any further line logged on a hit
    // fails the test.
    EXPECT_THAT(lines_of(again.log), ElementsAre("cached_or_fetched from the speech cache: " + size + " bytes for ab",
                                                 "send_tts_to_engine got pcm data size: " + size));
    EXPECT_EQ(other.origin, SpeechOrigin::cache_miss);
    EXPECT_THAT(requested_texts(2), ElementsAre("%61%62", "%63"));
    // The names are the keys: nothing of the text or the request.
    EXPECT_THAT(names_in_cache(), testing::Each(testing::MatchesRegex("[0-9a-f]{64}")));
    EXPECT_EQ(names_in_cache().size(), 2u);
}

// Whatever is not speech, or may not be kept, is asked for again.
TEST_F(CachedSpeech, RepliesThatAreNotSpeechOrMayNotBeKeptAreNeverFound)
{
    const std::vector<std::string> modes = {
        "status=503",
        "html-naming-mp3",
        "content-type=text/html",
        "close-mid-body",
        "fixed-body=1000",
        "cache-control=no-store",
        "cache-control=no-cache",
        "cache-control=max-age=0, must-revalidate",
        "cache-control=must-revalidate",
        "close-delimited",
        "expires=Thu, 01 Jan 2004 00:00:00 GMT",
        "expires=0",
    };
    const auto server = cached_server();
    for (std::size_t i = 0; i < modes.size(); ++i) {
        SCOPED_TRACE(modes[i]);
        // A text of its own for each mode ("t0", "t1" and so on) keeps an entry from one round
        // from answering in another.
        const std::string text = "t" + std::to_string(i);
        set_mode(modes[i]);
        // The result is ignored, as some modes may still deliver speech; what counts is whether
        // the next synthesis finds it.
        synthesize(*server, text);
        set_mode("normal");
        const Synthesis next = synthesize(*server, text);
        EXPECT_EQ(next.origin, SpeechOrigin::cache_miss);
        EXPECT_TRUE(decodes_as_mp3(next.audio));
        // Speech, once it is served, is kept.
        EXPECT_EQ(synthesize(*server, text).origin, SpeechOrigin::cache_hit);
    }
    // Each mode costs two requests, the odd reply and the normal one, and the third synthesis is a
    // hit: 12 modes make 24.
    EXPECT_EQ(requested_texts(2 * modes.size()).size(), 2 * modes.size());
}

// A reply may be kept as long as it says, within the cache's own limit; a
// chunked one declares no length and is not kept.
TEST_F(CachedSpeech, RepliesAreKeptAsLongAsTheySayAndOnlyWithTheirLength)
{
    const auto server = cached_server();
    const std::vector<std::string> modes = {"cache-control=max-age=3600, must-revalidate",
                                            "expires=Fri, 01 Jan 2100 00:00:00 GMT", "chunked=4096"};
    for (std::size_t i = 0; i < modes.size(); ++i) {
        SCOPED_TRACE(modes[i]);
        set_mode(modes[i]);
        const std::string text = "k" + std::to_string(i);
        const Synthesis fetched = synthesize(*server, text);
        set_mode("normal");
        // rfind from position 0 can match only at the start, so this tests for a prefix.
        const bool chunked = modes[i].rfind("chunked", 0) == 0;
        EXPECT_EQ(synthesize(*server, text).origin, chunked ? SpeechOrigin::cache_miss : SpeechOrigin::cache_hit)
            << fetched.log;
    }
}

TEST_F(CachedSpeech, ACorruptEntryIsFetchedAgainAndKeptAnew)
{
    const auto server = cached_server();
    synthesize(*server, "abc");
    ASSERT_EQ(names_in_cache().size(), 1u);
    const std::string entry = dir_ + "/" + names_in_cache()[0];
    std::string content = test::read_file(entry);
    // XOR with a value other than zero always changes the byte, while the length stays the same,
    // so the damage cannot be noticed by size alone.
    content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 0x55);
    test::write_file(entry, content);

    const Synthesis refetched = synthesize(*server, "abc");
    EXPECT_EQ(refetched.origin, SpeechOrigin::cache_miss);
    EXPECT_THAT(refetched.log, HasSubstr("unusable (its header does not match its key, size or digest)"));
    EXPECT_TRUE(decodes_as_mp3(refetched.audio));
    EXPECT_EQ(synthesize(*server, "abc").origin, SpeechOrigin::cache_hit);
    EXPECT_THAT(requested_texts(2), ElementsAre("%61%62%63", "%61%62%63"));
}

TEST_F(CachedSpeech, ARestartFindsWhatTheFormerRunKept)
{
    // The temporary server is destroyed at the end of this statement, before the next one opens
    // the same folder.
    const std::string audio = synthesize(*cached_server(), "abc").audio;
    const auto restarted = cached_server();
    const Synthesis found = synthesize(*restarted, "abc");
    EXPECT_EQ(found.origin, SpeechOrigin::cache_hit);
    EXPECT_TRUE(found.audio == audio);
    synthesize(*restarted, "d");
    EXPECT_THAT(requested_texts(2), ElementsAre("%61%62%63", "%64"));
}

// Full, the filesystem has less than the cache leaves free: nothing is
// written, so no write runs out of room.
TEST_F(CachedSpeech, AFullFolderStopsNewEntriesWithOneLineAndAnswersGoOn)
{
    test::in_private_mounts([&] {
        ASSERT_EQ(::mount("tmpfs", base_.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0) << errno;
        // Opened while there is still room, so the folder fills up under a running cache.
        const auto server = cached_server();
        // Whatever room is left goes to another file.
        std::string filler(4096, 'f');
        const int fd = ::open((base_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Ends when write returns an error or 0. A short write just goes round again, so the last
        // partial page is used up too; 2 MiB take at most 512 full writes.
        while (::write(fd, filler.data(), filler.size()) > 0) {
        }
        ::close(fd);

        expect_fetched_and_never_kept(*server, {"a", "b", "a"}, dir_ + " has ", "no speech is kept while it has less");
        EXPECT_TRUE(names_in_cache().empty()) << "a temporary file was left";
    });
}

TEST_F(CachedSpeech, AReadOnlyFolderStillAnswersFromItsEntriesAndKeepsNoMore)
{
    // The entry has to be stored before the folder becomes read-only.
    const std::string audio = synthesize(*cached_server(), "a").audio;
    test::in_private_mounts([&] {
        // Binding the folder onto itself makes it a mount of its own, which the remount below
        // needs: it can then turn this folder alone read-only, not the filesystem around it.
        ASSERT_EQ(::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr), 0) << errno;
        ASSERT_EQ(
            ::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | locked_flags(dir_), nullptr), 0)
            << errno;
        const auto server = cached_server();
        const Synthesis found = synthesize(*server, "a");
        EXPECT_EQ(found.origin, SpeechOrigin::cache_hit);
        EXPECT_TRUE(found.audio == audio);

        // The error text is that of EROFS. The repeated "b" shows that a miss stays a miss.
        expect_fetched_and_never_kept(*server, {"b", "c", "b"}, "Read-only file system");
    });
}

}  // namespace
}  // namespace kuv
