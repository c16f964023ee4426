#include "sim/services/speech_player.h"

#include <mpg123.h>
#include <out123.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "mailbox/records.h"
#include "sim/services/mp3_probe.h"
#include "sim/services/player_record.h"
#include "sim/services/volume_curve.h"

namespace sim {
namespace {

// Speech files are a few hundred kilobytes; anything far larger is not one.
constexpr std::streamsize k_max_speech_bytes = 16 * 1024 * 1024;
// The sound servers and devices of a Linux PC, tried in this order. The
// other outputs libout123 knows would open without any device behind them
// (OpenAL) or try to reach servers a PC seldom runs (JACK, NAS).
constexpr const char* k_default_drivers = "pulse,alsa,oss";
// The format the output is tried with at start: the speech service's.
constexpr long k_probe_rate = 22050;
// Small blocks, so that a new speech cuts the old one short at once.
constexpr std::size_t k_block_bytes = 4096;

// The operations that come with speech to play, and those that silence it.
bool plays_speech(long long op)
{
    using namespace kuv::KuvPlayerOpration;
    return op == Op_wakeup || op == Op_play || op == Op_play_next || op == Op_play_previous;
}

bool silences(long long op)
{
    using namespace kuv::KuvPlayerOpration;
    return op == Op_stop || op == Op_pause;
}

std::optional<std::string> read_speech(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(k_max_speech_bytes) + 1);
    file.read(bytes.data(), k_max_speech_bytes + 1);
    if (file.gcount() > k_max_speech_bytes) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

// The op and volume fields, which parse_player_command has found to be ints.
long long decimal(const std::string& text)
{
    long long value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

void say(const std::string& text)
{
    std::printf("sound: %s\n", text.c_str());
    std::fflush(stdout);
}

const char* or_null(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

}  // namespace

void SpeechPlayer::Out123Deleter::operator()(out123_struct* handle) const
{
    out123_del(handle);
}

SpeechPlayer::SpeechPlayer(const SoundOutput& output) : output_(out123_new())
{
    if (open_output(output)) {
        char* driver = nullptr;
        char* device = nullptr;
        out123_driver_info(output_.get(), &driver, &device);
        say(std::string("playing on ") + (driver ? driver : "?") + " " + (device ? device : "(default device)"));
    }
    // The service takes its signals with sigwaitinfo on the main thread; this
    // thread must never be the one a signal is delivered to.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

SpeechPlayer::~SpeechPlayer()
{
    {
        const std::scoped_lock lock(mutex_);
        ending_ = true;
        cut_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SpeechPlayer::take(std::string_view record)
{
    const auto command = parse_player_command(record);
    if (!command) {
        return;
    }
    const long long op = decimal(command->op);
    if (plays_speech(op) && !command->content.empty()) {
        say("song " + command->content + " is only announced: the example URLs do not exist");
    }
    if (!plays_speech(op) && !silences(op)) {
        return;
    }
    std::optional<Speech> speech;
    if (plays_speech(op) && !command->tts.empty()) {
        auto mp3 = read_speech(command->tts);
        if (mp3) {
            speech = Speech{command->tts, std::move(*mp3), volume_factor(decimal(command->volume))};
        }
    }
    {
        const std::scoped_lock lock(mutex_);
        next_ = std::move(speech);
        cut_ = true;
    }
    wake_.notify_all();
}

bool SpeechPlayer::open_output(const SoundOutput& output)
{
    if (!output_) {
        give_up("libout123 could not start");
        return false;
    }
    out123_param_int(output_.get(), OUT123_FLAGS, OUT123_QUIET);
    const std::string drivers = output.driver.empty() ? k_default_drivers : output.driver;
    if (out123_open(output_.get(), drivers.c_str(), or_null(output.device)) != OUT123_OK) {
        give_up("no sound output (" + drivers + ": " + out123_strerror(output_.get()) + ")");
        return false;
    }
    // Some drivers open without a device and fail only when started.
    return start_output(k_probe_rate, 1, MPG123_ENC_SIGNED_16);
}

void SpeechPlayer::run()
{
    for (;;) {
        Speech speech;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return ending_ || next_; });
            if (ending_) {
                return;
            }
            speech = std::move(*next_);
            next_.reset();
            cut_ = false;
        }
        if (output_) {
            play(speech);
        }
    }
}

bool SpeechPlayer::interrupted()
{
    const std::scoped_lock lock(mutex_);
    return cut_;
}

void SpeechPlayer::play(const Speech& speech)
{
    Mpg123Handle decoder = new_quiet_decoder();
    if (!decoder || mpg123_open_feed(decoder.get()) != MPG123_OK ||
        mpg123_feed(decoder.get(), reinterpret_cast<const unsigned char*>(speech.mp3.data()), speech.mp3.size()) !=
            MPG123_OK) {
        return;
    }
    mpg123_volume(decoder.get(), speech.volume);
    std::size_t played_bytes = 0;
    std::size_t bytes_per_second = 0;
    const bool complete =
        decode_all(decoder.get(), [&](const PcmFormat& format, const unsigned char* pcm, std::size_t bytes) {
            if (!start_output(format.rate, format.channels, format.encoding)) {
                return false;
            }
            bytes_per_second = static_cast<std::size_t>(format.rate) * static_cast<std::size_t>(format.channels) *
                               static_cast<std::size_t>(mpg123_encsize(format.encoding));
            for (std::size_t offset = 0; offset < bytes; offset += k_block_bytes) {
                if (interrupted()) {
                    return false;
                }
                const std::size_t block = std::min(k_block_bytes, bytes - offset);
                if (out123_play(output_.get(), const_cast<unsigned char*>(pcm + offset), block) != block) {
                    give_up(std::string("the sound output failed (") + out123_strerror(output_.get()) + ")");
                    return false;
                }
                played_bytes += block;
            }
            return true;
        });
    if (!output_) {
        return;
    }
    if (complete) {
        out123_drain(output_.get());
    } else {
        out123_drop(output_.get());
    }
    if (bytes_per_second != 0) {
        say("played " + speech.name + " (" + std::to_string(played_bytes * 1000 / bytes_per_second) + " ms" +
            (complete ? ")" : ", cut short)"));
    }
}

// The output stays started between speeches of the same format, so that a
// WAV file receives all of them.
bool SpeechPlayer::start_output(long rate, int channels, int encoding)
{
    if (rate == started_rate_ && channels == started_channels_ && encoding == started_encoding_) {
        return true;
    }
    out123_stop(output_.get());
    if (out123_start(output_.get(), rate, channels, encoding) != OUT123_OK) {
        give_up(std::string("no sound output (") + out123_strerror(output_.get()) + " at " + std::to_string(rate) +
                " Hz)");
        return false;
    }
    started_rate_ = rate;
    started_channels_ = channels;
    started_encoding_ = encoding;
    return true;
}

void SpeechPlayer::give_up(const std::string& why)
{
    say(why + "; playing nothing from now on");
    output_.reset();
}

}  // namespace sim
