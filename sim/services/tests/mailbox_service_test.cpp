// The two stand-in services as real processes: real shared memory, real
// signals, real MP3 files. Runs in a sandbox with a private /tmp and private
// System V IPC, since the mailbox keys are fixed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailbox/mailbox_channels.h"
#include "sim/common/journal_text.h"
#include "sim/services/mp3_probe.h"
#include "sim/services/tests/mailbox_post.h"
#include "sim/tts/mp3_encoder.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace {

using kuv::test::ChildProcess;
using sim::test::ChannelUnderTest;

// One journal line cut at its first tab. The default value, with an empty rest, also stands for a
// post that failed, so comparing rest with the expected text catches that too.
struct JournalEntry {
    std::uint64_t stamp_ns = 0;
    std::string rest;  // everything after the time stamp's tab
};

// A line without a tab keeps its whole text and gets stamp 0. Text before the tab that does not
// start with a number makes std::stoull throw, which fails the test.
JournalEntry split_entry(const std::string& line)
{
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
        return {0, line};
    }
    return {std::stoull(line.substr(0, tab)), line.substr(tab + 1)};
}

// A running service with a journal in a fresh directory.
class RunningService {
public:
    // Starts the service and blocks until it prints "ready", so that a test may post as soon as
    // the constructor returns. Tests check ready() first, because a service that failed to start
    // leaves it false.
    explicit RunningService(ChannelUnderTest channel, std::vector<std::string> more_options = {})
        : channel_(std::move(channel)),
          dir_(kuv::test::make_temp_dir()),
          journal_(dir_ + "/journal"),
          pidfile_(dir_ + "/pid")
    {
        std::vector<std::string> argv{channel_.binary, "--journal", journal_, "--pidfile", pidfile_};
        argv.insert(argv.end(), more_options.begin(), more_options.end());
        process_ = std::make_unique<ChildProcess>(argv, kuv::test::piped_output());
        // What the service says before it is ready comes first (the player's
        // word on its sound output).
        while (!ready_) {
            std::string line = process_->read_line();
            // An empty line ends the wait with ready_ still false; otherwise a service that
            // stopped before getting ready would keep this loop going.
            if (line.empty()) {
                break;
            }
            ready_ = line == "ready";
            if (!ready_) {
                said_before_ready_.push_back(std::move(line));
            }
        }
    }

    bool ready() const { return ready_; }
    const std::vector<std::string>& said_before_ready() const { return said_before_ready_; }
    std::string read_line() { return process_->read_line(); }
    const std::string& pidfile() const { return pidfile_; }
    const std::string& journal() const { return journal_; }
    pid_t pid() const { return process_->pid(); }

    // Posts one record and gives the journal line it produced.
    JournalEntry post(const std::string& record)
    {
        // A failed post leaves posted_ as it was, since no journal line will come of it.
        if (!sim::test::post_record(channel_, record, process_->pid())) {
            return {};
        }
        ++posted_;
        // Waiting for the line before returning keeps records apart: the mailbox is one segment,
        // and a second post made too early could overwrite the first. It also means that a test
        // may change the speech file once post has returned.
        const auto lines = kuv::test::wait_for_lines(journal_, posted_);
        // Too few lines mean the service did not answer, too many that it wrote more than one line
        // for a record. Either way the caller gets an empty entry.
        if (lines.size() != posted_) {
            return {};
        }
        return split_entry(lines.back());
    }

    // Gives the raw wait status, so 0 means a normal exit with code 0.
    int stop(int signal) { return process_->stop(signal); }

private:
    ChannelUnderTest channel_;
    // Must stay ahead of journal_ and pidfile_: members are initialised in the order of their
    // declaration, and both paths are built from this one.
    std::string dir_;
    std::string journal_;
    std::string pidfile_;
    std::unique_ptr<ChildProcess> process_;
    std::vector<std::string> said_before_ready_;
    bool ready_ = false;
    // Records posted so far, which is also the number of lines the journal must hold.
    std::size_t posted_ = 0;
};

key_t channel_key(const ChannelUnderTest& channel)
{
    return ::ftok(channel.mailbox.key_path, channel.mailbox.project_id);
}

std::string sine_mp3(int sample_rate, int sample_count)
{
    std::vector<std::int16_t> samples(static_cast<std::size_t>(sample_count));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / sample_rate));
    }
    return sim::encode_mp3(samples, sample_rate);
}

class MailboxServiceTest : public ::testing::TestWithParam<ChannelUnderTest> {};

TEST_P(MailboxServiceTest, OwnsItsSegmentOnlyWhileRunning)
{
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        RunningService service(GetParam());
        ASSERT_TRUE(service.ready());
        const key_t key = channel_key(GetParam());
        ASSERT_NE(key, -1) << "key path missing while the service runs";
        const int id = ::shmget(key, 0, 0);
        ASSERT_NE(id, -1);
        shmid_ds info{};
        ASSERT_EQ(::shmctl(id, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_segsz, GetParam().mailbox.size);
        EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
        EXPECT_EQ(kuv::test::read_file(service.pidfile()), std::to_string(service.pid()) + "\n");

        const int status = service.stop(stop_signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << stop_signal;
        errno = 0;
        EXPECT_EQ(::shmget(key, 0, 0), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_NE(::access(service.pidfile().c_str(), F_OK), 0);
    }
}

TEST_P(MailboxServiceTest, ReplacesAStaleSegmentUnderItsKey)
{
    const ChannelUnderTest& channel = GetParam();
    if (std::string(channel.mailbox.key_path) != "/tmp") {
        kuv::test::write_file(channel.mailbox.key_path, "");
    }
    const key_t key = channel_key(channel);
    ASSERT_NE(key, -1);
    const int stale = ::shmget(key, 16, IPC_CREAT | 0600);
    ASSERT_NE(stale, -1);

    RunningService service(channel);
    ASSERT_TRUE(service.ready());
    const int fresh = ::shmget(key, channel.mailbox.size, 0);
    EXPECT_NE(fresh, -1) << "a 16-byte segment cannot serve as the mailbox";
    EXPECT_NE(fresh, stale);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(BothServices, MailboxServiceTest,
                         ::testing::Values(sim::test::media_player_channel(), sim::test::led_channel()),
                         [](const auto& param_info) {
                             return param_info.param.mailbox.signal == SIGUSR2 ? "MediaPlayer" : "Led";
                         });

TEST(LedService, JournalsEachRecordByteExactWithArrivalTime)
{
    RunningService service(sim::test::led_channel());
    ASSERT_TRUE(service.ready());

    const std::uint64_t before = sim::monotonic_ns();
    const JournalEntry first = service.post("0 9\n");
    const std::uint64_t after = sim::monotonic_ns();
    EXPECT_EQ(first.rest, "0 9\\n\ttype=0\tvalue=9");
    EXPECT_GE(first.stamp_ns, before);
    EXPECT_LE(first.stamp_ns, after);

    const struct {
        std::string record;
        std::string rest;
    } cases[] = {
        {"2 -45\n", "2 -45\\n\ttype=2\tvalue=-45"},
        {"4 5", "4 5\ttype=?\tvalue=?"},
        {"x\ty\\\n", "x\\ty\\\\\\n\ttype=?\tvalue=?"},
        {std::string(kuv::k_ledctrl_mailbox.size, '7'),
         std::string(kuv::k_ledctrl_mailbox.size, '7') + "\ttype=?\tvalue=?"},
        {"1 1\n", "1 1\\n\ttype=1\tvalue=1"},  // shorter than the previous one: no leftovers
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service.post(c.record).rest, c.rest);
    }
}

TEST(MediaPlayerService, JournalsRawRecordFieldsAndSpeechFile)
{
    const std::string dir = kuv::test::make_temp_dir();
    const std::string one_second = dir + "/one second.mp3";
    const std::string longer = dir + "/tts_file.mp3";
    const std::string html = dir + "/error.mp3";
    kuv::test::write_file(one_second, sine_mp3(16000, 16000));
    kuv::test::write_file(longer, sine_mp3(22050, 33075));
    kuv::test::write_file(html, "<html><body>quota exceeded</body></html>\n");

    RunningService service(sim::test::media_player_channel());
    ASSERT_TRUE(service.ready());

    const struct {
        std::string record;
        std::string rest;
    } cases[] = {
        {"1 " + longer + " http://music.example/a song.mp3 90 ",
         "1 " + longer + " http://music.example/a song.mp3 90 \top=1\ttts=" + longer +
             "\tcontent=http://music.example/a song.mp3\tvolume=90\ttts_mp3_ms=1500"},
        {"0 " + html + "  90 ", "0 " + html + "  90 \top=0\ttts=" + html + "\tcontent=\tvolume=90\ttts_not_mp3"},
        {"1 " + dir + "/gone.mp3  90 ",
         "1 " + dir + "/gone.mp3  90 \top=1\ttts=" + dir + "/gone.mp3\tcontent=\tvolume=90\ttts_missing"},
        {"7   109 ", "7   109 \top=7\ttts=\tcontent=\tvolume=109\ttts_none"},
        {"1 /tmp/x.mp3 http://m.example/\xe6\xad\x8c\t\\ 206 ",
         "1 /tmp/x.mp3 http://m.example/\xe6\xad\x8c\\t\\\\ 206 \top=1\ttts=/tmp/x.mp3"
         "\tcontent=http://m.example/\xe6\xad\x8c\\t\\\\\tvolume=206\ttts_missing"},
        {"1 /tmp/x.mp3  90", "1 /tmp/x.mp3  90\top=?\ttts=?\tcontent=?\tvolume=?\ttts_none"},
        {std::string(kuv::k_mediaplayer_mailbox.size, 'a'),
         std::string(kuv::k_mediaplayer_mailbox.size, 'a') + "\top=?\ttts=?\tcontent=?\tvolume=?\ttts_none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service.post(c.record).rest, c.rest);
    }

    // A tts path with a space cannot be told apart from a content field; the
    // record is split at the first spaces, as the daemon's peer would.
    EXPECT_EQ(service.post("0 " + one_second + "  90 ").rest, "0 " + one_second + "  90 \top=0\ttts=" + dir +
                                                                  "/one\tcontent=second.mp3 "
                                                                  "\tvolume=90\ttts_missing");
}

TEST(MediaPlayerService, MeasuresTheDecodedLengthOfTheSpeechFile)
{
    const std::string dir = kuv::test::make_temp_dir();
    RunningService service(sim::test::media_player_channel());
    ASSERT_TRUE(service.ready());
    // The expected length is samples * 1000 / rate, for example 11025 * 1000 / 22050 = 500. It has
    // to match to the millisecond, so a whole frame of padding left over from encoding would show.
    const struct {
        int sample_rate;
        int samples;
        const char* speech;
    } cases[] = {
        {16000, 16000, "tts_mp3_ms=1000"},
        {22050, 11025, "tts_mp3_ms=500"},
        {24000, 60000, "tts_mp3_ms=2500"},
    };
    for (const auto& c : cases) {
        const std::string path = dir + "/speech.mp3";
        kuv::test::write_file(path, sine_mp3(c.sample_rate, c.samples));
        const std::string rest = service.post("1 " + path + "  90 ").rest;
        // The speech file's description is the last field, so the text after the last tab is
        // enough.
        EXPECT_EQ(rest.substr(rest.rfind('\t') + 1), c.speech) << c.sample_rate;
    }
}

TEST(MediaPlayerService, KeepsEachSpeechFileAsItWasWhenItsRecordCame)
{
    const std::string dir = kuv::test::make_temp_dir();
    // Neither level of this path exists yet; the service has to create both.
    const std::string keep_dir = dir + "/kept/speech";
    const std::string speech = dir + "/tts_file.mp3";
    const std::string prompt = dir + "/default_1.mp3";
    const std::string first_answer = sine_mp3(16000, 8000);
    const std::string second_answer = sine_mp3(22050, 44100);
    kuv::test::write_file(prompt, sine_mp3(16000, 4000));

    RunningService service(sim::test::media_player_channel(), {"--keep-dir", keep_dir});
    ASSERT_TRUE(service.ready());
    kuv::test::write_file(speech, first_answer);
    service.post("1 " + speech + "  90 ");
    service.post("7   109 ");
    service.post("1 " + dir + "/gone.mp3  109 ");
    service.post("not a record");
    // The same path now holds other audio, so the copy made for record 1 must not depend on the
    // file any more.
    kuv::test::write_file(speech, second_answer);
    service.post("1 " + speech + " http://music.example/song.mp3 109 ");
    service.post("1 " + prompt + "  109 ");
    // Stopping first makes sure that no copy is still being written when the directory is read.
    EXPECT_EQ(service.stop(SIGTERM), 0);

    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(keep_dir)) {
        kept.push_back(entry.path().filename());
    }
    // directory_iterator gives the entries in no particular order.
    std::sort(kept.begin(), kept.end());
    // Records 2, 3 and 4 leave gaps in the numbers: one names no speech, one a file that is
    // missing, and one does not parse. Each is still counted, so the second answer is 0005.
    EXPECT_EQ(kept, (std::vector<std::string>{"0001-tts_file.mp3", "0005-tts_file.mp3", "0006-default_1.mp3"}));
    EXPECT_EQ(kuv::test::read_file(keep_dir + "/0001-tts_file.mp3"), first_answer);
    EXPECT_EQ(kuv::test::read_file(keep_dir + "/0005-tts_file.mp3"), second_answer);
}

TEST(LedService, RefusesTheMediaPlayersKeepOption)
{
    const std::string dir = kuv::test::make_temp_dir();
    ChildProcess led({sim::test::led_channel().binary, "--keep-dir", dir}, kuv::test::piped_output());
    // No signal is sent: the service has to end by itself on the option it does not accept.
    const int status = led.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

// The sound part of a WAV file. frame_bytes covers one sample of every channel, so data.size() /
// frame_bytes is the length in frames.
struct WavData {
    unsigned long frame_bytes = 0;
    std::string data;  // the data chunk
};

// Nothing when the bytes are not a WAV file.
std::optional<WavData> wav_data(const std::string& bytes)
{
    // Reads from the highest byte down, so the bytes 22 56 (hex) give 0x5622 = 22050. The caller
    // has to check that all the bytes lie within the file.
    const auto little_endian = [&bytes](std::size_t at, int size) {
        unsigned long value = 0;
        for (int i = size - 1; i >= 0; --i) {
            value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        }
        return value;
    };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return std::nullopt;
    }
    unsigned long frame_bytes = 0;
    // Chunks start after the 12 bytes of "RIFF", size and "WAVE". Each has a four-byte name and a
    // four-byte size before its content, hence the 8 in the offsets.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const unsigned long size = little_endian(at + 4, 4);
        if (id == "fmt " && at + 24 <= bytes.size()) {
            // Channels times bytes per sample: one channel of 16 bits gives 1 * (16 / 8) = 2.
            frame_bytes = little_endian(at + 8 + 2, 2) * (little_endian(at + 8 + 14, 2) / 8);
        }
        // Data counts only after a format chunk, as its length in frames means nothing without
        // one. If the size claims more than the file holds, substr stops at the end.
        if (id == "data" && frame_bytes != 0) {
            return WavData{frame_bytes, bytes.substr(at + 8, size)};
        }
        // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + size + size % 2;
    }
    return std::nullopt;
}

// The root mean square of the 16-bit mono frames [first, last), in decibels
// of full scale.
double level_db(const std::string& data, std::size_t first, std::size_t last)
{
    // The range must not be empty, as the sum is divided by its length, and data must reach 2 *
    // last bytes.
    double sum = 0.0;
    for (std::size_t i = first; i < last; ++i) {
        // The low byte comes first. Going through unsigned char keeps a low byte of 0x80 or more
        // from spreading its sign over the high one.
        const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(data[2 * i]) |
                                                      static_cast<unsigned char>(data[2 * i + 1]) << 8);
        sum += static_cast<double>(sample) * sample;
    }
    // The mean square is taken relative to full scale squared, so 10 times the logarithm gives
    // decibels. A sine of amplitude 8000 comes to about -15.3.
    return 10.0 * std::log10(sum / static_cast<double>(last - first) / (32768.0 * 32768.0));
}

TEST(MediaPlayerSound, PlaysTheSpeechIntoAWavFileAsLongAsItDecodes)
{
    const std::string dir = kuv::test::make_temp_dir();
    const std::string speech = dir + "/tts_file.mp3";
    const std::string wav = dir + "/sound.wav";
    kuv::test::write_file(speech, sine_mp3(22050, 33075));
    const auto decoded = sim::decode_mp3_file(speech);
    ASSERT_TRUE(decoded);

    RunningService service(sim::test::media_player_channel(), {"--play-to", "wav:" + wav});
    ASSERT_TRUE(service.ready());
    ASSERT_EQ(service.said_before_ready(), std::vector<std::string>{"sound: playing on wav " + wav});
    // A song's URL is announced, the speech before it played.
    EXPECT_NE(service.post("1 " + speech + " http://music.example/moon.mp3 100 ").rest, "");
    // This line comes first because take announces the song before it hands the speech to the
    // playing thread.
    EXPECT_EQ(service.read_line(),
              "sound: song http://music.example/moon.mp3 is only announced: the example URLs "
              "do not exist");
    // Waiting for this line also keeps the stop below from cutting the speech short. The time
    // comes from the bytes played: 66150 * 1000 / 44100 = 1500.
    EXPECT_EQ(service.read_line(), "sound: played " + speech + " (1500 ms)");
    // The WAV header gets its length when the output closes.
    EXPECT_EQ(service.stop(SIGTERM), 0);
    const auto played = wav_data(kuv::test::read_file(wav));
    ASSERT_TRUE(played);
    // Compared in frames, so a single sample lost or added between decoder and file would fail.
    EXPECT_EQ(played->data.size() / played->frame_bytes, decoded->frames);
    EXPECT_EQ(decoded->frames, 33075u);
}

TEST(MediaPlayerSound, PlaysEachSpeechAtTheLevelOfItsVolume)
{
    const std::string dir = kuv::test::make_temp_dir();
    const std::string speech = dir + "/tts_file.mp3";
    const std::string wav = dir + "/sound.wav";
    kuv::test::write_file(speech, sine_mp3(22050, 33075));

    RunningService service(sim::test::media_player_channel(), {"--play-to", "wav:" + wav});
    ASSERT_TRUE(service.ready());
    // Each speech played to its end before the next record comes, which
    // would cut it short.
    for (const char* volume : {"206", "90"}) {
        service.post("1 " + speech + "  " + volume + " ");
        ASSERT_EQ(service.read_line(), "sound: played " + speech + " (1500 ms)") << "volume " << volume;
    }
    EXPECT_EQ(service.stop(SIGTERM), 0);

    const auto played = wav_data(kuv::test::read_file(wav));
    ASSERT_TRUE(played);
    // level_db reads 16-bit mono, and the split below counts on two bytes a frame.
    ASSERT_EQ(played->frame_bytes, 2u);
    // The middle half of each speech, clear of the encoder's edges.
    const std::size_t frames = played->data.size() / 2 / 2;
    const double at_206 = level_db(played->data, frames / 4, frames * 3 / 4);
    const double at_90 = level_db(played->data, frames + frames / 4, frames + frames * 3 / 4);
    // Subtracting the levels cancels the loudness of the tone itself and leaves only the effect of
    // the volumes: 29.48 dB is an amplitude ratio of about 29.8.
    EXPECT_NEAR(at_206 - at_90, 29.48, 0.2);
}

TEST(MediaPlayerSound, WithoutASoundOutputSaysSoOnceAndGoesOnSilently)
{
    const std::string dir = kuv::test::make_temp_dir();
    const std::string speech = dir + "/tts_file.mp3";
    kuv::test::write_file(speech, sine_mp3(16000, 16000));

    // Opening the output happens in the player's constructor, so an unknown driver is reported
    // before "ready" and is found among the early lines.
    RunningService service(sim::test::media_player_channel(), {"--play-to", "no-such-driver"});
    ASSERT_TRUE(service.ready());
    ASSERT_EQ(service.said_before_ready().size(), 1u);
    EXPECT_EQ(service.said_before_ready()[0].rfind("sound: no sound output (", 0), 0u)
        << service.said_before_ready()[0];
    // Two records, so that a message repeated for each speech would show up in the output read at
    // the end.
    for (int i = 0; i < 2; ++i) {
        const std::string rest = service.post("1 " + speech + "  90 ").rest;
        EXPECT_EQ(rest.substr(rest.rfind('\t') + 1), "tts_mp3_ms=1000");
    }
    EXPECT_EQ(service.stop(SIGTERM), 0);
    // Nothing more was printed after "ready", neither a second complaint nor a claim to have
    // played something.
    EXPECT_EQ(service.read_line(), "");
}

}  // namespace
