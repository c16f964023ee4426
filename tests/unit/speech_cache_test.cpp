// The speech cache on its own: its key, its bound, what it keeps, what it
// finds after a restart, and the folders and entries it refuses. The cache in
// front of a real speech service is tested in speech_service/.
#include "parlomat/speech/speech_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kuvlogger/kuv_logger.h"
#include "parlomat/files/state_files.h"
#include "tests/support/files.h"
#include "tests/support/private_mounts.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::IsEmpty;

// The text parameter stands last, so whatever is appended to this URL lengthens the text. key_of()
// and the case "a longer text" depend on that order.
const std::string k_databaker_url =
    "http://127.0.0.1:8005/tts?user_id=speech&domain=1&language=zh&speed=5&volume=9&pitch=5&text=%61%62";
// Here the text comes first, and the client id and token stand among the voice parameters, so the
// key has to leave out single parameters rather than cut the URL at some point.
const std::string k_baidu_url =
    "http://tsn.baidu.com/text2audio?tex=%61%62&lan=zh&cuid=8322578&ctp=1&tok=SECRET-TOKEN&spd=5&pit=5&vol=9&per=0";
// The order is speed, pitch, volume, voice, as the key test's cases show: {6, 5, 9, 0} asks
// another speed and {5, 5, 9, 1} another voice.
const VoiceParameters k_voice{5, 5, 9, 0};

// Speech as the service sends it: an MPEG frame's sync bits, then the frame.
std::string speech(char filler, std::size_t size = 1000)
{
    // `size` counts the two sync bytes and must be at least 2: with 1 the unsigned subtraction
    // would wrap round to a huge length and std::string would throw. A size of 2 gives the sync
    // bytes alone, which is what the tests of tiny entries use.
    return "\xFF\xFB" + std::string(size - 2, filler);
}

// A reply that declared the speech's length, as a whole reply does.
external::ReplyCaching reply_for(const std::string& speech, const std::string& cache_control)
{
    // The fields are Cache-Control, Expires, Date and the declared length. Expires and Date stay
    // empty so that Cache-Control alone decides whether the speech may be kept and for how long.
    return {cache_control, "", "", speech.size()};
}

// Turns a short label into a key by appending it to the text of the URL, so different labels stand
// for different speech. The result is also the name of the entry's file in `dir_`, which is how
// the tests look at, damage or replace an entry behind the cache's back.
std::string key_of(const std::string& text)
{
    return speech_cache_key(k_databaker_url + text, k_voice);
}

// Gives each test a fresh folder and ways to look at it without the cache's help: what is on disk,
// what it takes there and what was logged. Bounds are not written as fixed byte counts but as
// multiples of entry_bytes(), measured with a throwaway cache, because the room an entry takes
// depends on the filesystem's block size.
class SpeechCacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        base_ = test::make_temp_dir("/tmp/speech-cache-");
        // The cache's folder is named but not made. Some tests put a link, a file or a folder
        // there first, and one checks that no folder appears when the bound is zero.
        dir_ = base_ + "/speech";
        // Many tests take their evidence from log lines, those for success such as "store kept"
        // included, so every level has to get through.
        log::set_level("parlomat", log::Level::trace);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Runs `action` and returns what it logged.
    static std::string logged_by(const std::function<void()>& action)
    {
        // googletest allows one capture of stdout at a time, so calls must not be nested. An
        // ASSERT that fails inside `action` leaves only the action; the captured text is still
        // returned.
        testing::internal::CaptureStdout();
        action();
        return testing::internal::GetCapturedStdout();
    }

    // What a file takes on disk: its blocks, and at least its size.
    static std::uintmax_t footprint(const std::string& path)
    {
        // lstat, not stat: a link at an entry's name must not be counted with the size of what it
        // points to. Links, folders and names that are gone count as 0.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return 0;
        }
        // st_blocks counts units of 512 bytes whatever the filesystem's own block size: a
        // 1000-byte file in one 4096-byte block has 8 of them, so 4096 is returned. The size wins
        // for a sparse file, or where small files are stored without blocks of their own.
        return std::max<std::uintmax_t>(info.st_size, static_cast<std::uintmax_t>(info.st_blocks) * 512);
    }

    // The entries on disk by name, with what they take there.
    std::map<std::string, std::uintmax_t> files() const
    {
        // Every name in the folder is listed, not just those that look like keys. A test that
        // checks the number of files thereby also checks that no temporary or helper file stays
        // beside the entries.
        std::map<std::string, std::uintmax_t> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            found[entry.path().filename().string()] = footprint(entry.path().string());
        }
        return found;
    }

    // Added up from the disk, so that a bound is checked against what is really there and not
    // against the cache's own count.
    std::uintmax_t bytes_on_disk() const
    {
        std::uintmax_t total = 0;
        for (const auto& [name, size] : files()) {
            total += size;
        }
        return total;
    }

    // File times have the clock's tick, coarser than the time between two
    // stores: a test that needs an order of times sets them.
    void set_modified(const std::string& key, time_t seconds) const
    {
        // Access and modification time are both set. Values such as 1000 and 2000 lie shortly
        // after 1970, so any use of an entry at the present time makes it newer than both.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + key).c_str(), times, 0), 0);
    }

    // Looks at the name itself without following a link, so a link that the cache should have
    // removed still counts as there, even if its target is gone.
    bool on_disk(const std::string& key) const { return fs::exists(fs::symlink_status(dir_ + "/" + key)); }

    // What one entry of `speech(…, size)` takes on disk.
    std::uintmax_t entry_bytes(std::size_t size = 1000) { return probe_entry(size, footprint); }
    // The size of that entry's file.
    std::uintmax_t entry_file_size(std::size_t size)
    {
        // This is more than `size`, because a header line stands before the speech.
        return probe_entry(size, [](const std::string& path) { return fs::file_size(path); });
    }

    void cache_file_of_size(const std::string& key, std::uint64_t size) const
    {
        // Writes past the cache, so an open cache would not know of the file. Growing an empty
        // file leaves it sparse, and even terabytes cost no storage.
        test::write_file(dir_ + "/" + key, "");
        fs::resize_file(dir_ + "/" + key, size);
    }

    std::string base_;
    std::string dir_;

private:
    // Stores one entry in a cache of its own beside `dir_`, so measuring neither adds an entry to
    // the folder under test nor competes for its use. The speech has to fit the probe's bound of 1
    // MiB; otherwise nothing is stored and there is no file to measure.
    std::uintmax_t probe_entry(std::size_t size, const std::function<std::uintmax_t(const std::string&)>& measure)
    {
        const std::string probe_dir = base_ + "/probe";
        SpeechCache probe(probe_dir, 1u << 20);
        probe.store(key_of("probe"), speech('p', size), reply_for(speech('p', size), ""));
        const std::uintmax_t measured = measure(probe_dir + "/" + key_of("probe"));
        fs::remove_all(probe_dir);
        return measured;
    }
};

// Counts the places where `text` occurs, which equals the number of lines as long as a line holds
// it at most once. `text` must not be empty: the search would then find the same place again and
// never end.
std::size_t lines_with(const std::string& log, const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

TEST(SpeechCacheKey, EveryPartOfWhatIsSaidChangesTheKeyAndWhoAsksDoesNot)
{
    struct Case {
        std::string url;
        VoiceParameters voice;
        bool same_key;
    };
    // Replaces the first occurrence. The check matters for the cases that expect the same key: if
    // `from` were not in the URL, nothing meaningful would have been changed and the case could
    // pass for the wrong reason.
    const auto with = [](const std::string& url, const std::string& from, const std::string& to) {
        const auto at = url.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return url.substr(0, at) + to + url.substr(at + from.size());
    };
    const std::string& d = k_databaker_url;
    const std::string& b = k_baidu_url;
    const std::vector<std::pair<std::string, Case>> cases = {
        {"another host", {with(d, "127.0.0.1", "127.0.0.2"), k_voice, false}},
        {"another port", {with(d, ":8005", ":8006"), k_voice, false}},
        {"another scheme", {with(d, "http:", "https:"), k_voice, false}},
        {"another path", {with(d, "/tts?", "/tts2?"), k_voice, false}},
        {"another domain", {with(d, "domain=1", "domain=2"), k_voice, false}},
        {"another language", {with(d, "language=zh", "language=en"), k_voice, false}},
        {"another speed", {with(d, "speed=5", "speed=6"), k_voice, false}},
        {"another volume", {with(d, "volume=9", "volume=8"), k_voice, false}},
        {"another pitch", {with(d, "pitch=5", "pitch=4"), k_voice, false}},
        {"another text", {with(d, "text=%61%62", "text=%61%63"), k_voice, false}},
        {"a longer text", {d + "%63", k_voice, false}},
        {"another voice asked", {d, {5, 5, 9, 1}, false}},
        {"another speed asked", {d, {6, 5, 9, 0}, false}},
        {"another pitch asked", {d, {5, 6, 9, 0}, false}},
        {"another volume asked", {d, {5, 5, 8, 0}, false}},
        {"another user id", {with(d, "user_id=speech", "user_id=someone"), k_voice, true}},
        {"another Baidu text", {with(b, "tex=%61%62", "tex=%61%63"), k_voice, false}},
        {"another Baidu language", {with(b, "lan=zh", "lan=en"), k_voice, false}},
        {"another Baidu speed", {with(b, "spd=5", "spd=6"), k_voice, false}},
        {"another Baidu pitch", {with(b, "pit=5", "pit=6"), k_voice, false}},
        {"another Baidu volume", {with(b, "vol=9", "vol=8"), k_voice, false}},
        {"another Baidu voice", {with(b, "per=0", "per=1"), k_voice, false}},
        {"another Baidu token", {with(b, "tok=SECRET-TOKEN", "tok=OTHER"), k_voice, true}},
        {"no Baidu token", {with(b, "tok=SECRET-TOKEN", "tok="), k_voice, true}},
        {"another Baidu client id", {with(b, "cuid=8322578", "cuid=1"), k_voice, true}},
    };
    const std::string databaker_key = speech_cache_key(d, k_voice);
    const std::string baidu_key = speech_cache_key(b, k_voice);
    // Sixty-four lower-case hex digits hold no slash or dot, so a key can be used as a file name
    // as it is.
    EXPECT_THAT(databaker_key, testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_NE(databaker_key, baidu_key);
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        // Each case is compared with the unchanged URL of its own service, told apart by the path.
        // The case "another path" has "/tts2?", which is not "/text2audio", and so is still
        // measured against the first service's key.
        const std::string& base_key = c.url.find("/text2audio") != std::string::npos ? baidu_key : databaker_key;
        // Compares the outcome with the flag, so one check serves both kinds of case: keys that
        // must differ and keys that must stay equal.
        EXPECT_EQ(speech_cache_key(c.url, c.voice) == base_key, c.same_key);
    }
}

TEST_F(SpeechCacheTest, KeepsWithinItsBoundDroppingTheLeastRecentlyUsedFirst)
{
    // Room for exactly three entries as this filesystem stores them. With blocks of 4096 bytes
    // that is 12288, although the speech itself comes to only 3000.
    const std::uintmax_t bound = 3 * entry_bytes();
    SpeechCache cache(dir_, bound);
    for (const char* text : {"a", "b", "c"}) {
        cache.store(key_of(text), speech(text[0]), reply_for(speech(text[0]), ""));
    }
    // Equality shows that the bound is inclusive: a cache filled to the last byte has evicted
    // nothing yet.
    EXPECT_EQ(bytes_on_disk(), bound);
    // A hit makes "a" the most recently used: "b" is the oldest now.
    EXPECT_EQ(cache.find(key_of("a")), speech('a'));
    cache.store(key_of("d"), speech('d'), reply_for(speech('d'), ""));
    EXPECT_LE(bytes_on_disk(), bound);
    EXPECT_TRUE(on_disk(key_of("a")));
    EXPECT_FALSE(on_disk(key_of("b")));
    EXPECT_TRUE(on_disk(key_of("c")));
    EXPECT_TRUE(on_disk(key_of("d")));

    // One larger entry takes the room of two.
    const std::string larger = speech('e', entry_bytes());
    // The speech alone is as long as one entry's footprint, so with its header it needs a second
    // block: 8192 bytes where blocks are 4096. The order of use is now "c", "a", "d", so the first
    // two have to go, and "d" with "e" fills the bound of 12288 again.
    cache.store(key_of("e"), larger, reply_for(larger, ""));
    EXPECT_LE(bytes_on_disk(), bound);
    EXPECT_FALSE(on_disk(key_of("c")));
    EXPECT_FALSE(on_disk(key_of("a")));
    EXPECT_EQ(cache.find(key_of("d")), speech('d'));
    EXPECT_EQ(cache.find(key_of("e")), larger);
}

TEST_F(SpeechCacheTest, KeepsOnlySpeechThatItsReplyLetsBeKeptAndThatFits)
{
    const std::uintmax_t one = entry_bytes();
    struct Case {
        std::string name;
        std::string speech;
        std::string cache_control;
        std::string logged;  // empty: kept
    };
    // The kept cases show the two accepted beginnings, the sync bits and an ID3 tag; a single 0xFF
    // is not enough. The refused directives must be recognised in any letter case, with spaces
    // around them, among others, and with an argument, as in no-cache="Set-Cookie".
    const std::vector<Case> cases = {
        {"speech", speech('s'), "", ""},
        {"speech with an ID3 tag", "ID3" + std::string(997, 't'), "", ""},
        {"speech that may be kept a while", speech('m'), "private, max-age=3600", ""},
        {"no-store", speech('n'), "no-store", "Cache-Control: no-store"},
        {"No-Store among others", speech('N'), "max-age=60 , No-Store", "Cache-Control: no-store"},
        {"no-cache with a field", speech('c'), "no-cache=\"Set-Cookie\"", "Cache-Control: no-cache"},
        {"filler", std::string(1000, 'x'), "", "does not begin as MP3 does"},
        {"an HTML page", "<html><body>not found</body></html>", "", "does not begin as MP3 does"},
        {"a lone sync byte", "\xFF", "", "does not begin as MP3 does"},
        {"larger than the whole cache", speech('l', 3 * one), "", "exceed the cache's " + std::to_string(3 * one)},
    };
    // The bound has two uses: it holds the three entries that are kept, and it is what the last
    // case exceeds, since 3 * one bytes of speech would not fit even in an empty cache.
    SpeechCache cache(dir_, 3 * one);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A key for each case, so a refused speech cannot be found because an earlier case stored
        // something under the same key.
        const std::string key = key_of(c.name);
        const std::string log = logged_by([&] { cache.store(key, c.speech, reply_for(c.speech, c.cache_control)); });
        if (c.logged.empty()) {
            // The logged number is the length of the speech, not of the file, which also holds the
            // header.
            EXPECT_THAT(log, HasSubstr("store kept " + std::to_string(c.speech.size()) + " bytes as " + key));
            EXPECT_EQ(cache.find(key), c.speech);
        } else {
            EXPECT_THAT(log, HasSubstr("store not kept: ")) << log;
            EXPECT_THAT(log, HasSubstr(c.logged));
            EXPECT_FALSE(on_disk(key));
            EXPECT_EQ(cache.find(key), std::nullopt);
        }
    }
}

// An entry is spoken only when it is the whole speech kept under its own key.
TEST_F(SpeechCacheTest, AnEntryThatIsNotWholeAndIntactIsRemovedAndMisses)
{
    const std::string kept = key_of("kept");
    const std::string other = key_of("other");
    const std::string path = dir_ + "/" + kept;
    const auto cut_to = [&](std::uintmax_t size) { fs::resize_file(path, size); };
    // Each damage goes past a different check. The speech is 1000 bytes, so cutting 1000 leaves
    // exactly the header. Changing the last byte keeps the length right, so the content itself has
    // to be checked. The copy and the link lead to an entry that is whole and intact, but was kept
    // under another key.
    const std::vector<std::pair<std::string, std::function<void()>>> damages = {
        {"cut short", [&] { cut_to(fs::file_size(path) - 1); }},
        {"cut to its header", [&] { cut_to(fs::file_size(path) - 1000); }},
        {"emptied", [&] { cut_to(0); }},
        {"one byte changed",
         [&] {
             std::string content = test::read_file(path);
             content.back() = 'X';
             test::write_file(path, content);
         }},
        {"grown", [&] { test::write_file(path, test::read_file(path) + "!"); }},
        {"another key's entry", [&] { fs::copy_file(dir_ + "/" + other, path, fs::copy_options::overwrite_existing); }},
        {"a link to another entry",
         [&] {
             fs::remove(path);
             fs::create_symlink(dir_ + "/" + other, path);
         }},
    };
    SpeechCache cache(dir_, 1u << 20);
    // Stored once, before the loop, and never damaged. It serves as the source of the copy and as
    // the link's target, and has to survive every round.
    cache.store(other, speech('o'), reply_for(speech('o'), ""));
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        // Stored anew in each round, because the find() of the round before removed the entry. The
        // cache stays open while the file is damaged, so it cannot rely on what it knew when it
        // stored it.
        cache.store(kept, speech('k'), reply_for(speech('k'), ""));
        ASSERT_TRUE(on_disk(kept));
        damage();
        std::optional<std::string> found;
        const std::string log = logged_by([&] { found = cache.find(kept); });
        EXPECT_EQ(found, std::nullopt);
        EXPECT_THAT(log, HasSubstr("find entry " + kept + " unusable ("));
        EXPECT_THAT(log, HasSubstr("removed, its speech is fetched again"));
        EXPECT_FALSE(on_disk(kept));
        // After the link case this shows that the link was removed and not the entry it pointed
        // to.
        EXPECT_EQ(cache.find(other), speech('o'));
    }
}

// A file far larger than any reply (a damaged file system, another process
// of the daemon's user) is refused from its size and header, never read
// whole, and removed: when it is found and at the next start.
TEST_F(SpeechCacheTest, AnEntryLargerThanAnyEntryIsRemovedUnread)
{
    constexpr std::uint64_t k_huge = std::uint64_t{3} << 40;
    // The bound, 1 PiB, lies far above the file's 3 TiB. It is therefore the limit on a single
    // entry that refuses the file, not a lack of room in the cache.
    const std::uint64_t unbounded = std::uint64_t{1} << 50;
    const std::string grown = key_of("grown");
    const std::string lying = key_of("lying");
    {
        // Lives in a block of its own, because the restart further down can use the folder only
        // after this cache has let go of it.
        SpeechCache cache(dir_, unbounded);
        cache.store(grown, speech('g'), reply_for(speech('g'), ""));
        cache.store(lying, speech('l'), reply_for(speech('l'), ""));
        // Sparse: the size costs no storage.
        fs::resize_file(dir_ + "/" + grown, k_huge);
        std::optional<std::string> found;
        const std::string log = logged_by([&] { found = cache.find(grown); });
        EXPECT_EQ(found, std::nullopt);
        EXPECT_THAT(log,
                    HasSubstr("find entry " + grown + " unusable (not a regular file within the size of an entry"));
        EXPECT_FALSE(on_disk(grown));

        // A header that claims what the file does not hold allocates nothing.
        std::string content = test::read_file(dir_ + "/" + lying);
        // The spaces on both sides make sure that the header's length field is found, and not the
        // same digits inside a longer field.
        const std::string declared = " " + std::to_string(1000) + " ";
        // The header now promises 8000000 bytes while 1000 follow it. The file's real size is
        // modest, so only a comparison of the two can tell.
        content.replace(content.find(declared), declared.size(), " 8000000 ");
        test::write_file(dir_ + "/" + lying, content);
        EXPECT_EQ(cache.find(lying), std::nullopt);
        EXPECT_FALSE(on_disk(lying));
    }
    cache_file_of_size(grown, k_huge);
    // The temporary cache is built and destroyed inside the action, so the log holds what the
    // start itself did, without any find().
    const std::string log = logged_by([&] { SpeechCache restarted(dir_, unbounded); });
    EXPECT_THAT(log, HasSubstr("take_existing_entries entry " + grown + " holds " + std::to_string(k_huge) +
                               " bytes, more than any entry: removed"));
    EXPECT_FALSE(on_disk(grown));
}

TEST_F(SpeechCacheTest, ADirectoryAtOneEntrysNameKeepsOnlyThatEntryOut)
{
    const std::string blocked = key_of("blocked");
    // The folder is not empty, so it cannot simply be removed to make way for the entry. It is
    // there before the first start, so the cache also meets it while taking over what it finds.
    fs::create_directories(dir_ + "/" + blocked + "/inside");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "next start");
        SpeechCache cache(dir_, 1u << 20);
        const std::string log = logged_by([&] { cache.store(blocked, speech('b'), reply_for(speech('b'), "")); });
        EXPECT_THAT(log, HasSubstr("store not kept: " + dir_ + "/" + blocked + " is not a file the cache can replace"));
        // Another label for each start, so the second round has to store something new and cannot
        // pass with the entry left by the first.
        const std::string other = key_of("other " + std::to_string(start));
        cache.store(other, speech('o'), reply_for(speech('o'), ""));
        EXPECT_EQ(cache.find(other), speech('o')) << "storing ended for the whole folder";
        EXPECT_TRUE(fs::is_directory(dir_ + "/" + blocked));
    }
}

TEST_F(SpeechCacheTest, ARestartFindsTheEntriesInTheirOrderOfUse)
{
    const std::uintmax_t two = 2 * entry_bytes();
    {
        SpeechCache cache(dir_, two);
        cache.store(key_of("a"), speech('a'), reply_for(speech('a'), ""));
        cache.store(key_of("b"), speech('b'), reply_for(speech('b'), ""));
        // Stored in the same clock tick, as the file system may see it: the
        // times say "a" is the older, and only its hit can say otherwise.
        set_modified(key_of("a"), 1000);
        set_modified(key_of("b"), 2000);
        // The hit has to leave its mark on the disk, since the next cache knows only what it finds
        // there. If it did not, "a" with its time of 1000 would be dropped before "b" with 2000.
        EXPECT_EQ(cache.find(key_of("a")), speech('a'));
    }
    // A write the former run did not finish.
    test::write_file(dir_ + "/" + key_of("c") + ".Ab12Cd", "half");

    {
        SpeechCache cache(dir_, two);
        // The leftover has a key's name with a suffix. It must go at the start, or unfinished
        // writes would pile up and take room beside the entries.
        EXPECT_FALSE(on_disk(key_of("c") + ".Ab12Cd"));
        // The folder already holds "a" and "b", which fill the bound, so one of them has to give
        // way to "c".
        cache.store(key_of("c"), speech('c'), reply_for(speech('c'), ""));
        EXPECT_FALSE(on_disk(key_of("b")));
        EXPECT_EQ(cache.find(key_of("a")), speech('a'));
        EXPECT_EQ(cache.find(key_of("c")), speech('c'));
    }

    // A smaller bound than the former run's keeps the most recently used.
    set_modified(key_of("a"), 1000);
    // Both entries were used a moment ago, perhaps within one tick of the clock, so the times are
    // set apart: "c" is the newer.
    set_modified(key_of("c"), 2000);
    // The constructor itself has to evict: two entries are found where one fits, and nothing has
    // been stored or asked for yet.
    SpeechCache smaller(dir_, entry_bytes());
    EXPECT_THAT(files(), testing::ElementsAre(testing::Key(key_of("c"))));
    EXPECT_EQ(smaller.find(key_of("c")), speech('c'));
}

TEST_F(SpeechCacheTest, AFolderThatIsNotTheDaemonsOwnIsNotUsed)
{
    // A folder with an entry in it, which is not found through the link or
    // once others may write there.
    const std::string real = base_ + "/real";
    // The temporary cache is gone at the end of the statement, which leaves a sound entry in a
    // folder nobody is using. Each refusal below is therefore due to the folder and not to the
    // entry.
    SpeechCache(real, 1u << 20).store(key_of("a"), speech('a'), reply_for(speech('a'), ""));
    ASSERT_TRUE(fs::exists(real + "/" + key_of("a")));
    struct Case {
        std::string name;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"a link to a folder of the daemon's own", [&] { fs::create_directory_symlink(real, dir_); }},
        {"a folder that others may write in",
         [&] {
             fs::copy(real, dir_, fs::copy_options::recursive);
             fs::permissions(dir_, fs::perms::group_write, fs::perm_options::add);
         }},
        {"another user's folder",
         [&] {
             fs::copy(real, dir_, fs::copy_options::recursive);
             // Gives the folder to the next user id, whoever that is. A failed ASSERT leaves only
             // this lambda, not the test.
             ASSERT_EQ(::chown(dir_.c_str(), ::geteuid() + 1, ::getegid()), 0);
         }},
        {"a file", [&] { test::write_file(dir_, "not a folder"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "another user's folder" && ::geteuid() != 0) {
            continue;  // only root gives a folder away
        }
        // Removes what the case before left at the name. For a link that is the link alone, so
        // `real` and its entry are still there for the later cases.
        fs::remove_all(dir_);
        c.prepare();
        std::unique_ptr<SpeechCache> opened;
        const std::string log = logged_by([&] { opened = open_speech_cache(dir_, 1u << 20); });
        EXPECT_EQ(opened, nullptr);
        EXPECT_THAT(log, HasSubstr(dir_ + " is not a directory of the daemon's own: no speech cache"));
        // Built directly, a cache on a refused folder is still an object that can be called. It
        // has to behave as an empty one: find() misses and store() does nothing.
        SpeechCache cache(dir_, 1u << 20);
        EXPECT_EQ(cache.find(key_of("a")), std::nullopt);
        cache.store(key_of("b"), speech('b'), reply_for(speech('b'), ""));
        // In the link case a write that followed the link would turn up here.
        EXPECT_FALSE(fs::exists(real + "/" + key_of("b")));
    }
}

// A second daemon on the folder would keep a bound of its own beside the
// first's: it runs without a cache until the first is gone.
TEST_F(SpeechCacheTest, ASecondCacheOnTheSameFolderKeepsNothingWhileTheFirstLives)
{
    const std::uint64_t bound = 3 * entry_bytes();
    {
        SpeechCache first(dir_, bound);
        ASSERT_TRUE(first.usable());
        std::unique_ptr<SpeechCache> second;
        const std::string log = logged_by([&] { second = open_speech_cache(dir_, bound); });
        EXPECT_EQ(second, nullptr);
        EXPECT_THAT(log, HasSubstr(dir_ + " is in use by another daemon's speech cache: no speech cache"));
        // One line and no more: the refusal must not be reported again at another level.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

        SpeechCache beside(dir_, bound);
        EXPECT_FALSE(beside.usable());
        // Six entries for a bound of three: the first cache ends with "d", "e" and "f". The second
        // uses keys ending in "2", so anything it wrote would be a file of its own and raise the
        // count above 3.
        for (char c = 'a'; c <= 'f'; ++c) {
            first.store(key_of(std::string(1, c)), speech(c), reply_for(speech(c), ""));
            beside.store(key_of(std::string(1, c) + "2"), speech(c), reply_for(speech(c), ""));
        }
        // The entry is on disk, put there by the first cache. The second must not even read it.
        EXPECT_EQ(beside.find(key_of("f")), std::nullopt);
        EXPECT_EQ(files().size(), 3u);
        EXPECT_LE(bytes_on_disk(), bound);
    }
    // Both caches are destroyed at the end of the block, and the folder can be taken again at
    // once, with the entries the first one left.
    SpeechCache after(dir_, bound);
    EXPECT_TRUE(after.usable());
    EXPECT_EQ(after.find(key_of("f")), speech('f'));
}

TEST(HttpDate, OnlyAnImfFixdateIsADate)
{
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // Zero is a date like any other, so a caller has to tell it from "no date" by the optional and
    // not by its value.
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    // 2028 is a leap year, so its 29 February is a date, while the 31 February below is none.
    EXPECT_EQ(parse_http_date("Tue, 29 Feb 2028 23:59:59 GMT"), 1835481599);
    // The two older forms that HTTP also knows are refused, as are another zone name, hour 24, an
    // unknown weekday and two dates in one value. The date with a one-digit day ends in a space,
    // which makes it exactly as long as a proper one, so a check of the length alone would let it
    // through.
    for (const char* text :
         {"", "0", "-1", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
          "Sun, 31 Feb 2027 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT ",
          "Sun, 06 Nov 1969 08:49:37 GMT"}) {
        EXPECT_EQ(parse_http_date(text), std::nullopt) << text;
    }
}

// Cache-Control before Expires, Expires against the reply's own Date, and
// never longer than the cache's own limit.
TEST(ReplyLifetime, FollowsWhatTheReplySaysWithinTheLimit)
{
    // The time is passed in, so the expected lifetimes are exact and do not depend on the clock.
    const std::int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    const std::int64_t limit = 86400;
    struct Case {
        std::string cache_control;
        std::string expires;
        std::string date;
        std::int64_t lifetime;  // 0: not kept
    };
    // max-age wins even over an Expires that has passed, and s-maxage counts for nothing. Numbers
    // too large for an integer end at the limit. With a Date of 09:00:00, an Expires of 09:49:37
    // is 49 * 60 + 37 = 2977 seconds away; without a usable Date it is measured from `now`, which
    // gives 3600. An Expires that is no date counts as passed. must-revalidate alone gives no
    // lifetime, but takes none away from max-age or Expires.
    const std::vector<Case> cases = {
        {"", "", "", limit},
        {"max-age=60", "", "", 60},
        {"private, MAX-AGE = 120 , must-revalidate", "", "", 120},
        {"max-age=600, max-age=60", "", "", 60},
        {"max-age=999999999", "", "", limit},
        {"max-age=99999999999999999999999", "", "", limit},
        {"s-maxage=0", "", "", limit},
        {"s-maxage=0, max-age=30", "", "", 30},
        {"max-age=60", "Sun, 06 Nov 1994 08:49:36 GMT", "", 60},
        {"", "Sun, 06 Nov 1994 09:49:37 GMT", "", 3600},
        {"", "Sun, 06 Nov 1994 09:49:37 GMT", "Sun, 06 Nov 1994 09:00:00 GMT", 2977},
        {"", "Sun, 06 Nov 1994 09:49:37 GMT", "not a date", 3600},
        {"", "Wed, 06 Nov 2094 08:49:37 GMT", "", limit},
        {"must-revalidate, max-age=90", "", "", 90},
        {"max-age=0, must-revalidate", "", "", 0},
        {"max-age=0", "", "", 0},
        {"max-age=-1", "", "", 0},
        {"max-age=\"60\"", "", "", 0},
        {"max-age=1h", "", "", 0},
        {"must-revalidate", "", "", 0},
        {"no-cache, max-age=60", "", "", 0},
        {"no-store", "Wed, 06 Nov 2094 08:49:37 GMT", "", 0},
        {"", "Sun, 06 Nov 1994 08:49:37 GMT", "", 0},
        {"", "Sun, 06 Nov 1994 08:00:00 GMT", "", 0},
        {"", "0", "", 0},
        {"", "tomorrow", "", 0},
        {"must-revalidate", "Sun, 06 Nov 1994 08:50:37 GMT", "", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache_control + " | " + c.expires + " | " + c.date);
        const Result<std::int64_t> lifetime = reply_lifetime({c.cache_control, c.expires, c.date, 1}, limit, now);
        // In the table 0 stands for a failed result. A lifetime of zero seconds is never returned
        // as a value.
        if (c.lifetime == 0) {
            EXPECT_FALSE(lifetime);
        } else {
            ASSERT_TRUE(lifetime) << lifetime.failure().why();
            EXPECT_EQ(*lifetime, c.lifetime);
        }
    }
}

// Without a length a reply cut by a clean close looks whole.
TEST_F(SpeechCacheTest, KeepsOnlySpeechOfTheLengthItsReplyDeclared)
{
    SpeechCache cache(dir_, 1u << 20);
    const std::string whole = speech('w');
    struct Case {
        std::optional<std::uint64_t> length;
        std::string logged;
    };
    // The length is wrong in both directions: 2000 is a reply that was cut, 999 one with more
    // bytes than it announced. Neither may be kept.
    const std::vector<Case> cases = {
        {std::nullopt, "the reply declared no Content-Length"},
        {2000, "its 1000 bytes are not the reply's Content-Length of 2000"},
        {999, "its 1000 bytes are not the reply's Content-Length of 999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // The same key serves all cases, because none of them may leave an entry. The other fields
        // are empty, so the length is the only ground for a refusal.
        const std::string log = logged_by([&] { cache.store(key_of("w"), whole, {"", "", "", c.length}); });
        EXPECT_THAT(log, HasSubstr("store not kept: " + c.logged));
        EXPECT_FALSE(on_disk(key_of("w")));
    }
}

// The expiry is in the entry, so a restart keeps it; an entry whose expiry
// has passed, or lies further off than the limit (the clock went back), or
// that an older daemon wrote, is removed when it is asked for.
TEST_F(SpeechCacheTest, AnEntryExpiresByItsHeaderAcrossARestart)
{
    const std::string path = dir_ + "/" + key_of("a");
    const auto seconds_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The clock is read before and after the store, so the expiry can be checked without knowing
    // the very second in which the entry was written.
    const std::int64_t before = seconds_now();
    // The limit of two hours lies above the max-age of one, so the reply decides the expiry. The
    // cache is gone at the end of the statement, as at the end of a run.
    SpeechCache(dir_, 1u << 20, std::chrono::hours(2))
        .store(key_of("a"), speech('a'), reply_for(speech('a'), "max-age=3600"));
    const std::int64_t after = seconds_now();
    const std::string entry = test::read_file(path);
    const std::string header = entry.substr(0, entry.find('\n'));
    // The expiry is the last field of the header line, after its last space.
    const std::int64_t expires = std::stoll(header.substr(header.rfind(' ') + 1));
    EXPECT_GE(expires, before + 3600);
    EXPECT_LE(expires, after + 3600);
    // The body begins with the newline that ends the header, so `c.header + body` is again a
    // complete entry.
    const std::string body = entry.substr(header.size());
    const std::string head = header.substr(0, header.rfind(' ') + 1);

    struct Case {
        std::string name;
        std::string header;
        bool found;
    };
    // The first case writes back what was read and shows that rewriting the file does no harm by
    // itself. For "further off than the limit" the 60 seconds are slack: the limit moves on with
    // the clock while the test runs, and the expiry has to stay beyond it until find() is called.
    const std::vector<Case> cases = {
        {"as kept", header, true},
        {"expired", head + std::to_string(before - 1), false},
        {"further off than the limit", head + std::to_string(after + 2 * 3600 + 60), false},
        {"no expiry", header.substr(0, header.rfind(' ')), false},
        {"of the former version",
         "parlomat-speech-cache 1" + header.substr(std::string("parlomat-speech-cache 2").size(),
                                                   header.rfind(' ') - std::string("parlomat-speech-cache 2").size()),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(path, c.header + body);
        // A new cache for each case, opened after the file was written, so all it knows of the
        // entry comes from the disk.
        SpeechCache restarted(dir_, 1u << 20, std::chrono::hours(2));
        std::optional<std::string> found;
        const std::string log = logged_by([&] { found = restarted.find(key_of("a")); });
        EXPECT_EQ(found.has_value(), c.found) << log;
        EXPECT_EQ(on_disk(key_of("a")), c.found);
        if (c.name == "expired") {
            EXPECT_THAT(log, HasSubstr("unusable (expired); removed"));
        }
    }
}

TEST_F(SpeechCacheTest, ABoundOfZeroIsNoCacheAndNoFolder)
{
    std::unique_ptr<SpeechCache> opened;
    // The log is compared with nothing at all: a bound of zero is a setting, not a failure, and is
    // not worth a line.
    const std::string log = logged_by([&] { opened = open_speech_cache(dir_, 0); });
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(log, "");
    EXPECT_FALSE(fs::exists(dir_));
}

// Tiny entries take a block each, many times their bytes: the blocks are
// what the bound counts, as kept and as found at the next start.
TEST_F(SpeechCacheTest, TheEntriesBlocksOnDiskNotTheirBytesBoundTheCache)
{
    const std::string tiny = speech('t', 2);
    const std::uintmax_t block = entry_bytes(tiny.size());
    // The test needs files much smaller than the room they take. A file of 120 bytes in a block of
    // 4096 qualifies, as 4 * 120 = 480 is less; where small files are packed closer, counting
    // bytes or blocks would make little difference.
    if (block < 4 * entry_file_size(tiny.size())) {
        GTEST_SKIP() << "this filesystem keeps a small file in less than a block";
    }
    {
        // Counted by their bytes, at least 32 of these entries would fit here, since each is at
        // most a quarter of a block. Exactly 8 must remain.
        SpeechCache cache(dir_, 8 * block);
        for (int i = 0; i < 40; ++i) {
            cache.store(key_of(std::to_string(i)), tiny, reply_for(tiny, ""));
        }
        EXPECT_EQ(files().size(), 8u);
        EXPECT_LE(bytes_on_disk(), 8 * block);
        EXPECT_EQ(cache.find(key_of("39")), tiny);
    }
    // Half the former bound, so the start has to count the blocks of what it finds and drop four
    // entries. "39" was stored and found last and has to be among those that stay.
    SpeechCache restarted(dir_, 4 * block);
    EXPECT_EQ(files().size(), 4u);
    EXPECT_LE(bytes_on_disk(), 4 * block);
    EXPECT_EQ(restarted.find(key_of("39")), tiny);
}

// A 2-MiB /var holds both the cache and the state files: the cache keeps
// its margin free however many entries come, evicting the least recently
// used, so the kept mute is written; a start on a filesystem that others
// filled gives room back, and while even an empty cache would take from the
// margin nothing is kept.
TEST_F(SpeechCacheTest, ASmallFilesystemKeepsItsMarginFreeForTheStateFiles)
{
    constexpr std::uintmax_t k_margin = 1u << 20;  // the least the cache leaves
    // A bound of 1 GiB can never be reached on 2 MiB, so whatever is evicted here goes because of
    // the margin.
    constexpr std::uint64_t k_unbounded = std::uint64_t{1} << 30;
    const std::string tiny = speech('t', 2);
    // Counts the blocks open to ordinary users, in units of f_frsize. It is read anew at each
    // call, because it changes with every file written.
    const auto free_bytes = [&] {
        struct statvfs info {};
        EXPECT_EQ(::statvfs(base_.c_str(), &info), 0) << errno;
        return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
    };
    const auto store_all = [&](SpeechCache& cache, int first, int count) {
        return logged_by([&] {
            for (int i = first; i < first + count; ++i) {
                cache.store(key_of(std::to_string(i)), tiny, reply_for(tiny, ""));
            }
        });
    };
    const std::string short_of_space = "no speech is kept while it has less";
    test::in_private_mounts([&] {
        // Mounted over the test's base folder, so the cache's folder and the state files beside it
        // share the same 2 MiB.
        ASSERT_EQ(::mount("tmpfs", base_.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0) << errno;
        {
            SpeechCache cache(dir_, k_unbounded);
            // More than the whole filesystem holds, a block each.
            const std::string log = store_all(cache, 0, 600);
            EXPECT_GE(free_bytes(), k_margin);
            // About 1 MiB remains for entries beside the margin, some 250 blocks of 4096 bytes.
            // More than 100 files show that the cache makes use of that room and does not give up
            // early.
            EXPECT_GT(files().size(), 100u);
            EXPECT_EQ(cache.find(key_of("599")), tiny);
            // Evicting to keep the margin is the ordinary course and must not be reported as a
            // lack of space.
            EXPECT_EQ(lines_with(log, short_of_space), 0u);
            EXPECT_EQ(lines_with(log, "keeps no more entries"), 0u);
        }
        EXPECT_TRUE(keep_number("mute", base_ + "/mute", 1));
        EXPECT_EQ(read_kept_number("mute", base_ + "/mute", 0, 1), 1);

        // Another file takes half the margin; the next start evicts for it.
        const std::size_t entries = files().size();
        // No cache is open at this moment, so nothing reacts when the free space falls below the
        // margin. That is left to the next start.
        test::write_file(base_ + "/other", std::string(k_margin / 2, 'o'));
        ASSERT_LT(free_bytes(), k_margin);
        // The start has to win back up to 512 KiB, about 128 blocks of 4096 bytes. That is fewer
        // than there are entries, so some of them must remain.
        SpeechCache restarted(dir_, k_unbounded);
        EXPECT_GE(free_bytes(), k_margin);
        EXPECT_LT(files().size(), entries);
        EXPECT_GT(files().size(), 0u);

        // With the margin gone to others, nothing is kept, with one line,
        // until there is room again.
        test::write_file(base_ + "/more", std::string(k_margin, 'm'));
        // The two foreign files take 1.5 of the 2 MiB. At most 0.5 MiB could be free even with no
        // entry left, which is below the margin, so the cache empties itself and keeps none of the
        // three.
        const std::string short_log = store_all(restarted, 1000, 3);
        EXPECT_THAT(files(), IsEmpty());
        EXPECT_EQ(lines_with(short_log, short_of_space), 1u) << short_log;
        fs::remove(base_ + "/more");
        // The same cache takes up storing again without a restart: with the larger file gone,
        // about 1.5 MiB are free, more than the margin.
        store_all(restarted, 2000, 1);
        EXPECT_EQ(restarted.find(key_of("2000")), tiny);
    });
}

}  // namespace
}  // namespace kuv
