// The settings files: the main file, its drop-ins in name order, and every
// kind of fault, each named in one debug line while the rest still applies.
#include "parlomat/files/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/in_process/daemon_log.h"
#include "tests/support/in_process/daemon_record.h"

namespace kuv {

// Stands in kuv beside Settings, outside the unnamed namespace, so that GoogleTest finds it by
// argument-dependent lookup. A failed comparison then prints the same text as the log's
// settings-in-force line.
void PrintTo(const Settings& settings, std::ostream* os)
{
    *os << describe(settings);
}

namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Builds an expected value: the four switches in this order, everything else at its default. A
// test that sets another key has to check that member on its own.
Settings with(bool offline_cue, bool show_mute, bool remember_mute, bool remember_volume)
{
    Settings settings;
    settings.offline_cue = offline_cue;
    settings.show_mute = show_mute;
    settings.remember_mute = remember_mute;
    settings.remember_volume = remember_volume;
    return settings;
}

class SettingsFiles : public testing::Test {
protected:
    void SetUp() override { dir_ = test::make_temp_dir("/tmp/settings-"); }
    void TearDown() override { fs::remove_all(dir_); }

    std::string main_file() const { return dir_ + "/parlomat.conf"; }
    std::string drop_in_dir() const { return dir_ + "/parlomat.conf.d"; }
    std::string drop_in(const std::string& name) const { return drop_in_dir() + "/" + name; }

    // Creates the folder on demand, so a test that writes no drop-in loads with the folder absent.
    // Tests that loop over values write the same name again to replace the earlier text.
    void write_drop_in(const std::string& name, const std::string& text) const
    {
        fs::create_directories(drop_in_dir());
        test::write_file(drop_in(name), text);
    }

    Settings load() const { return load_settings(main_file(), drop_in_dir()); }

    std::vector<std::string> messages() const { return log_.messages(); }

    std::string dir_;
    // Gathers messages across loads. A test that loads repeatedly calls take() before each load,
    // so that an earlier row's lines cannot satisfy the check on the current one.
    test::DaemonLog log_;
};

TEST_F(SettingsFiles, WithoutFilesEveryDefaultHoldsAndNothingIsLogged)
{
    EXPECT_EQ(load(), Settings{});
    EXPECT_EQ(Settings{}, with(false, false, false, false));
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(SettingsFiles, TheShippedFileTurnsNothingOnAndLogsNothing)
{
    // PARLOMAT_SOURCE_DIR is a string literal joined to the path after it, so the file tested is
    // the one in the source tree.
    fs::copy_file(PARLOMAT_SOURCE_DIR "/packaging/parlomat.conf", main_file());

    EXPECT_EQ(load(), Settings{});
    // Even the settings-in-force line is absent; in these tests it appears when the outcome
    // differs from the defaults.
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(SettingsFiles, ReadsSystemdSpellingsAndLogsTheSettingsInForce)
{
    test::write_file(main_file(),
                     "# the speaker\n"
                     "[Speaker]\n"
                     "offline_cue = yes\n"
                     "; a comment\n"
                     "show_mute=ON\n"
                     "remember_mute=1\n"
                     "remember_volume=true\n");

    EXPECT_EQ(load(), with(true, true, true, true));
    // The whole line is compared, so a new setting or a changed default has to be brought in here
    // and in the other tests that spell the line out.
    EXPECT_THAT(messages(),
                ElementsAre("load_settings settings in force: offline_cue=yes show_mute=yes remember_mute=yes "
                            "remember_volume=yes speech_cache_bytes=0 speech_cache_max_age=30d barge_in=no "
                            "speech_down_cue=no max_volume=206 "
                            "quiet_hours= quiet_volume=48 log_level=trace"));
}

TEST_F(SettingsFiles, DropInsApplyInNameOrderAfterTheMainFileAndTheLastWins)
{
    // The drop-ins are created in the order 20, 10, 30, so creation order cannot pass for name
    // order. show_mute goes yes, no, yes; remember_volume goes yes, then no; offline_cue goes yes,
    // no, then to its default, which is no.
    test::write_file(main_file(), "[Speaker]\noffline_cue=yes\nshow_mute=yes\n");
    write_drop_in("20-later.conf", "[Speaker]\nshow_mute=yes\nremember_volume=no\n");
    write_drop_in("10-earlier.conf", "[Speaker]\noffline_cue=no\nshow_mute=no\nremember_volume=yes\n");
    // An empty value restores the default over the main file's.
    write_drop_in("30-reset.conf", "[Speaker]\noffline_cue=\nremember_mute=yes\n");
    // The name does not end in .conf, so the file is not read; otherwise it would come last and
    // turn remember_mute off.
    write_drop_in("40-not-a-drop-in.conf.disabled", "[Speaker]\nremember_mute=no\n");

    EXPECT_EQ(load(), with(false, true, true, false));
}

// A size is written as systemd writes sizes; anything else, or more than a
// speaker could hold, keeps what the setting had.
TEST_F(SettingsFiles, SpeechCacheBytesTakesASizeAndRefusesAnythingElse)
{
    struct Case {
        const char* value;
        std::uint64_t bytes;  // what the setting holds after 1M from the main file
    };
    // Units are powers of 1024: 20M is 20971520. Zero and an empty value both give 0, the latter
    // as the default. The refused rows keep the main file's 1048576: an unknown unit, a minus
    // sign, a size past the limit or past 64 bits, a unit without digits, a space before the unit.
    const Case cases[] = {
        {"0", 0},
        {"1048576", 1048576},
        {"20M", 20u << 20},
        {"3K", 3072},
        {"1G", 1u << 30},
        {"", 0},
        {"20X", 1u << 20},
        {"-1", 1u << 20},
        {"2000G", 1u << 20},
        {"99999999999999999999", 1u << 20},
        {"M", 1u << 20},
        {"1 M", 1u << 20},
    };
    test::write_file(main_file(), "[Speaker]\nspeech_cache_bytes=1M\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        write_drop_in("10-size.conf", std::string("[Speaker]\nspeech_cache_bytes=") + c.value + "\n");
        log_.take();
        EXPECT_EQ(load().speech_cache_bytes, c.bytes);
        // A value still at 1M marks a refusal, except for "1048576", which is accepted and comes
        // to the same number.
        const bool refused = c.bytes == (1u << 20) && std::string(c.value) != "1048576";
        if (refused) {
            EXPECT_THAT(messages(), Contains(HasSubstr("is not a number of bytes")));
        }
    }
}

// A duration is seconds or a number with a unit; none, nothing or more than
// ten years is refused.
TEST_F(SettingsFiles, SpeechCacheMaxAgeTakesADurationAndRefusesAnythingElse)
{
    struct Case {
        const char* value;
        std::int64_t seconds;  // what the setting holds after 2h from the main file
        const char* shown;
    };
    const std::int64_t two_hours = 7200;
    // These rows are shown in the largest unit that divides them exactly: 7200 s is 2h, but 129600
    // s is a day and a half and stays 36h, and 90 s stays 90s. 3650d is accepted and 3651d is not.
    // Empty gives the default of 30d, whereas 0 is refused, unlike the cache size.
    const Case cases[] = {
        {"90", 90, "90s"},        {"90s", 90, "90s"},
        {"120m", 7200, "2h"},     {"36h", 129600, "36h"},
        {"30d", 2592000, "30d"},  {"3650d", 315360000, "3650d"},
        {"", 2592000, "30d"},     {"0", two_hours, "2h"},
        {"-5m", two_hours, "2h"}, {"3651d", two_hours, "2h"},
        {"5w", two_hours, "2h"},  {"d", two_hours, "2h"},
        {"1 d", two_hours, "2h"}, {"99999999999999999999", two_hours, "2h"},
    };
    test::write_file(main_file(), "[Speaker]\nspeech_cache_max_age=2h\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        write_drop_in("10-age.conf", std::string("[Speaker]\nspeech_cache_max_age=") + c.value + "\n");
        log_.take();
        const Settings loaded = load();
        EXPECT_EQ(loaded.speech_cache_max_age.count(), c.seconds);
        // The space after the value ends the match there, so a longer value that begins the same
        // way does not pass.
        EXPECT_THAT(describe(loaded), HasSubstr(std::string(" speech_cache_max_age=") + c.shown + " "));
        // 120m is accepted and equals the 2h already held, so it is told apart by its text.
        const bool refused = c.seconds == two_hours && std::string(c.value) != "120m";
        if (refused) {
            EXPECT_THAT(messages(), Contains(HasSubstr("is not a duration")));
        }
    }
}

// A volume is a whole number on the player's scale, a window two times of
// the day; anything else is one line naming the file and the line, and the
// setting keeps what it had before (here the main file's).
TEST_F(SettingsFiles, VolumesAndQuietHoursTakeTheirOwnKindAndRefuseAnythingElse)
{
    // `held` is compared with the text from describe(), so a window is expected in its printed
    // form: 7:30-9:05 comes back as 07:30-09:05.
    struct Case {
        const char* key;
        const char* value;
        std::string held;  // the setting's text after the drop-in
        const char* kind;  // of the refusal; none when taken
    };
    const char* volume = "a volume from 11 to 206";
    const char* window = "a daily window HH:MM-HH:MM (such as 22:00-07:00)";
    // Both volume limits are accepted, and 10 is refused just below. Empty restores the default:
    // 206, 48 or no window. Hours end at 23 and minutes at 59, so 24:00 and 22:60 are refused, as
    // is a window whose start equals its end.
    const std::vector<Case> cases = {
        {"max_volume", "11", "11", nullptr},
        {"max_volume", "206", "206", nullptr},
        {"max_volume", "", "206", nullptr},
        {"max_volume", "300", "100", volume},
        {"max_volume", "10", "100", volume},
        {"max_volume", "-50", "100", volume},
        {"max_volume", "100%", "100", volume},
        {"quiet_volume", "30", "30", nullptr},
        {"quiet_volume", "", "48", nullptr},
        {"quiet_volume", "0", "41", volume},
        {"quiet_hours", "22:00-07:00", "22:00-07:00", nullptr},
        {"quiet_hours", "7:30-9:05", "07:30-09:05", nullptr},
        {"quiet_hours", "00:00-23:59", "00:00-23:59", nullptr},
        {"quiet_hours", "", "", nullptr},
        {"quiet_hours", "25:00-7", "21:00-06:00", window},
        {"quiet_hours", "22:00-24:00", "21:00-06:00", window},
        {"quiet_hours", "22:60-07:00", "21:00-06:00", window},
        {"quiet_hours", "22:00", "21:00-06:00", window},
        {"quiet_hours", "22:00-07:00x", "21:00-06:00", window},
        {"quiet_hours", "22:00-22:00", "21:00-06:00", window},
        {"quiet_hours", "22h-7h", "21:00-06:00", window},
        {"speech_down_cue", "yes", "yes", nullptr},
        {"speech_down_cue", "perhaps", "no", "a boolean (yes or no)"},
    };
    // These values differ from the defaults, so a refusal that fell back to the default would
    // show. speech_down_cue is not set here, so its refused row keeps the default, no.
    test::write_file(main_file(), "[Speaker]\nmax_volume=100\nquiet_volume=41\nquiet_hours=21:00-06:00\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        write_drop_in("10-value.conf", std::string("[Speaker]\n") + c.key + "=" + c.value + "\n");
        log_.take();
        const std::string in_force = describe(load());
        // With an empty `held`, the added space shows that nothing follows the equals sign;
        // without it "quiet_hours=" would match a line that has a window too.
        EXPECT_THAT(in_force, HasSubstr(std::string(" ") + c.key + "=" + c.held + (c.held.empty() ? " " : "")));
        if (c.kind != nullptr) {
            EXPECT_THAT(messages(), Contains("load_settings " + drop_in("10-value.conf") + ":2: \"" + c.value +
                                             "\" is not " + c.kind + " for " + c.key + ", ignored"));
        } else {
            EXPECT_THAT(messages(), testing::Not(Contains(HasSubstr("ignored"))));
        }
    }
}

TEST(DailyWindow, HoldsFromItsStartUpToItsEndAndMayPassMidnight)
{
    // In minutes of the day, 1320 to 1380 and 1320 to 420. The second start is greater than its
    // end, so that window covers 1320 to 1439 and 0 to 419.
    const DailyWindow evening{22 * 60, 23 * 60};
    const DailyWindow night{22 * 60, 7 * 60};
    struct Case {
        int minute;
        bool in_evening;
        bool in_night;
    };
    // The edges are tried a minute apart: 419 is in the night and 420 is not, 1319 is in neither
    // window and 1320 in both, 1379 is in the evening and 1380 is not.
    const std::vector<Case> cases = {
        {0, false, true},          {7 * 60 - 1, false, true},   {7 * 60, false, false},
        {12 * 60, false, false},   {22 * 60 - 1, false, false}, {22 * 60, true, true},
        {23 * 60 - 1, true, true}, {23 * 60, false, true},      {24 * 60 - 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minute);
        EXPECT_EQ(evening.contains(c.minute), c.in_evening);
        EXPECT_EQ(night.contains(c.minute), c.in_night);
    }
}

// A level is one of the six names, as written; anything else keeps what the
// setting had, and an empty value restores trace.
TEST_F(SettingsFiles, LogLevelTakesALevelNameAndRefusesAnythingElse)
{
    struct Case {
        const char* value;
        log::Level level;  // what the setting holds after info from the main file
    };
    // Case matters, so INFO is refused. The file's word for log::Level::err is "error"; "err"
    // itself is refused, as are a number and the longer "warning".
    const Case cases[] = {
        {"trace", log::Level::trace}, {"debug", log::Level::debug}, {"info", log::Level::info},
        {"warn", log::Level::warn},   {"error", log::Level::err},   {"off", log::Level::off},
        {"", log::Level::trace},      {"INFO", log::Level::info},   {"critical", log::Level::info},
        {"err", log::Level::info},    {"2", log::Level::info},      {"warning", log::Level::info},
    };
    test::write_file(main_file(), "[Speaker]\nlog_level=info\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        write_drop_in("10-level.conf", std::string("[Speaker]\nlog_level=") + c.value + "\n");
        log_.take();
        const Settings settings = load();
        EXPECT_EQ(settings.log_level, c.level);
        const std::vector<std::string> said = messages();
        const bool refused = std::any_of(said.begin(), said.end(), [](const std::string& message) {
            return message.find("is not a log level (trace, debug, info, warn, error or off) for log_level") !=
                   std::string::npos;
        });
        // Checks both ways: a refused value must be reported and an accepted one must not. INFO
        // leaves info in place and counts as refused; "info" gives the same level but is accepted.
        EXPECT_EQ(refused, c.level == log::Level::info && std::string(c.value) != "info");
    }
}

// Each fault is one line naming the file and the line; the other settings of
// the same file still apply, and the faulty one keeps what it had.
TEST_F(SettingsFiles, EachFaultIsOneLineAndTheSettingKeepsWhatItHad)
{
    write_drop_in("10-base.conf", "[Speaker]\nshow_mute=yes\n");
    write_drop_in("20-faults.conf",
                  "[Speaker]\n"
                  "ofline_cue=yes\n"
                  "show_mute=maybe\n"
                  "remember_volume=yes\n"
                  "no assignment here\n"
                  "offline_cue=" +
                      std::string(300, 'y') +
                      "\n"
                      "[Other]\n"
                      "remember_mute=yes\n");
    const std::string file = drop_in("20-faults.conf");

    EXPECT_EQ(load(), with(false, true, false, true));
    EXPECT_THAT(
        messages(),
        ElementsAre("load_settings " + file + ":2: unknown key \"ofline_cue\", ignored",
                    "load_settings " + file + ":3: \"maybe\" is not a boolean (yes or no) for show_mute, ignored",
                    "load_settings " + file + ":6: longer than 199 bytes, ignored",
                    "load_settings " + file + ":8: unknown section [Other], \"remember_mute\" ignored",
                    "load_settings " + file + ":5: neither a [section], a key=value setting nor a comment, ignored",
                    "load_settings settings in force: offline_cue=no show_mute=yes remember_mute=no "
                    "remember_volume=yes speech_cache_bytes=0 speech_cache_max_age=30d barge_in=no speech_down_cue=no "
                    "max_volume=206 "
                    "quiet_hours= quiet_volume=48 log_level=trace"));
}

// A file of faults must not hold start-up up with its log.
TEST_F(SettingsFiles, AFewFaultsAFileAreNamedAndTheRestCounted)
{
    std::string text = "[Speaker]\n";
    for (int i = 0; i < 20; ++i) {
        text += "unknown_" + std::to_string(i) + "=yes\n";
    }
    write_drop_in("10-faults.conf", text);
    // The count starts again with the next file, so this one's fault is named although the file
    // before went past the limit.
    write_drop_in("20-fine.conf", "[Speaker]\nshow_mute=yes\nbad_key=1\n");
    const std::string file = drop_in("10-faults.conf");

    EXPECT_EQ(load(), with(false, true, false, false));
    EXPECT_THAT(messages(),
                ElementsAre("load_settings " + file + ":2: unknown key \"unknown_0\", ignored",
                            "load_settings " + file + ":3: unknown key \"unknown_1\", ignored",
                            "load_settings " + file + ":4: unknown key \"unknown_2\", ignored",
                            "load_settings " + file + ":5: unknown key \"unknown_3\", ignored",
                            "load_settings " + file + ":6: unknown key \"unknown_4\", ignored",
                            "load_settings " + file + ": and 15 more faults, not named one by one",
                            "load_settings " + drop_in("20-fine.conf") + ":3: unknown key \"bad_key\", ignored",
                            "load_settings settings in force: " + describe(with(false, true, false, false))));
}

TEST_F(SettingsFiles, ALineOf199BytesHoldsAndOneOf200IsRefused)
{
    // offline_cue=yes has 15 characters and show_mute=yes has 13, so the padding brings the lines
    // to exactly 199 and 200 bytes, the line break not counted. The trailing spaces do not spoil
    // the value.
    const std::string holds = "offline_cue=yes" + std::string(199 - 15, ' ');
    const std::string refused = "show_mute=yes" + std::string(200 - 13, ' ');
    write_drop_in("10-long.conf", "[Speaker]\n" + holds + "\n" + refused + "\n");

    EXPECT_EQ(load(), with(true, false, false, false));
    EXPECT_THAT(messages(),
                Contains("load_settings " + drop_in("10-long.conf") + ":3: longer than 199 bytes, ignored"));
    EXPECT_THAT(messages(), testing::Not(Contains(HasSubstr(":2:"))));
}

// The last drop-ins by name are the overriding ones: those are read.
TEST_F(SettingsFiles, OverTheCapTheLastDropInsByNameAreRead)
{
    // This would turn offline_cue on if it were read, but it is among the 44 left out, 000 to 043.
    write_drop_in("000.conf", "[Speaker]\noffline_cue=yes\n");
    for (int i = 1; i < 300; ++i) {
        // Padded to three digits, 7 becomes 007.conf, so that order by name is order by number.
        const std::string number = std::to_string(i);
        write_drop_in(std::string(3 - number.size(), '0') + number + ".conf", "");
    }
    // Replaces the empty 299.conf from the loop, so the count stays at 300, and 300 - 256 leaves
    // 44 ignored.
    write_drop_in("299.conf", "[Speaker]\nshow_mute=yes\n");

    EXPECT_EQ(load(), with(false, true, false, false));
    EXPECT_THAT(messages(), Contains("load_settings " + drop_in_dir() +
                                     ": holds 300 drop-ins; only the last 256 by name are read, the first 44 ignored"));
}

TEST_F(SettingsFiles, ADropInsNameForgesNoLogLine)
{
    // The name holds a line break followed by what looks like the start of a log line, and still
    // ends in .conf, so it is read. The bad value makes the loader write the name into its log.
    write_drop_in("10-a\n[2027-01-01] [parlomat] [debug] forged.conf", "[Speaker]\nshow_mute=maybe\n");
    load();
    for (const std::string& message : messages()) {
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    EXPECT_THAT(messages(), Contains(HasSubstr("10-a?[2027-01-01] [parlomat] [debug] forged.conf:2: ")));
}

TEST_F(SettingsFiles, ASettingOutsideTheSectionIsIgnored)
{
    test::write_file(main_file(), "offline_cue=yes\n");

    EXPECT_EQ(load(), Settings{});
    // No settings-in-force line follows, as the result is still the defaults.
    EXPECT_THAT(messages(), ElementsAre("load_settings " + main_file() +
                                        ":1: \"offline_cue\" outside the [Speaker] section, ignored"));
}

// A main file that cannot be read leaves the drop-ins to apply; one that is
// no regular file is never opened for reading, so a FIFO cannot hold up
// start-up.
TEST_F(SettingsFiles, AFileThatCannotBeReadIsNamedAndTheOthersStillApply)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string fault;
    };
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // loader that opened it would hang the test. The link's fault ends in the system's own text
    // for ELOOP. The 70000 bytes are past the limit of 65536.
    const std::vector<Case> cases = {
        {"a link to itself", [](const std::string& path) { fs::create_symlink(path, path); },
         "cannot be read: Too many levels of symbolic links, ignored"},
        {"a directory", [](const std::string& path) { fs::create_directory(path); }, "is not a regular file, ignored"},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "is not a regular file, ignored"},
        {"too large", [](const std::string& path) { test::write_file(path, std::string(70000, '#')); },
         "larger than 65536 bytes, ignored"},
    };
    write_drop_in("50-on.conf", "[Speaker]\nremember_mute=yes\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all takes a folder, a FIFO or a link as well as a plain file, removes a link
        // rather than following it, and accepts that nothing is there in the first round.
        fs::remove_all(main_file());
        c.make(main_file());
        log_.take();

        EXPECT_EQ(load(), with(false, false, true, false));
        EXPECT_THAT(
            messages(),
            ElementsAre(
                "load_settings " + main_file() + ": " + c.fault,
                "load_settings settings in force: offline_cue=no show_mute=no "
                "remember_mute=yes remember_volume=no speech_cache_bytes=0 speech_cache_max_age=30d barge_in=no "
                "speech_down_cue=no max_volume=206 "
                "quiet_hours= quiet_volume=48 log_level=trace"));
    }
}

TEST_F(SettingsFiles, ADropInFolderThatIsAFileIsNamed)
{
    test::write_file(main_file(), "[Speaker]\nshow_mute=yes\n");
    // Written directly, since write_drop_in() would create the folder. A file at that path makes
    // the listing fail with ENOTDIR, whose text goes into the message, while the main file still
    // applies.
    test::write_file(drop_in_dir(), "");

    EXPECT_EQ(load(), with(false, true, false, false));
    EXPECT_THAT(messages(), ElementsAre("load_settings " + drop_in_dir() +
                                            ": cannot be listed: Not a directory, its drop-ins ignored",
                                        "load_settings settings in force: offline_cue=no show_mute=yes "
                                        "remember_mute=no remember_volume=no speech_cache_bytes=0 "
                                        "speech_cache_max_age=30d barge_in=no speech_down_cue=no max_volume=206 "
                                        "quiet_hours= quiet_volume=48 log_level=trace"));
}

}  // namespace
}  // namespace kuv
