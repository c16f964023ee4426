// Sound for the media player stand-in: plays the speech file of each record
// on a sound output through libout123, on a thread of its own so that the
// service keeps journalling while it plays.
//
// A new speech interrupts the one playing, as on the speaker; stop and pause
// silence it. Song URLs are only announced: the example URLs do not exist.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct out123_struct;

namespace sim {

struct SoundOutput {
    std::string driver;  // empty: libout123's default output
    std::string device;  // empty: the driver's default device; for "wav" the file
};

class SpeechPlayer {
public:
    // Opens the output at once. Without one it says so on standard output,
    // once, and plays nothing: the service goes on silently.
    explicit SpeechPlayer(const SoundOutput& output);
    SpeechPlayer(const SpeechPlayer&) = delete;
    SpeechPlayer& operator=(const SpeechPlayer&) = delete;
    // Ends the playback under way and closes the output (which completes
    // a WAV file's header).
    ~SpeechPlayer();

    // Takes one player command record, as the daemon posted it.
    void take(std::string_view record);

private:
    struct Speech {
        std::string name;
        std::string mp3;
        double volume = 1.0;
    };
    struct Out123Deleter {
        void operator()(out123_struct* handle) const;
    };

    bool open_output(const SoundOutput& output);
    void run();
    void play(const Speech& speech);
    bool start_output(long rate, int channels, int encoding);
    void give_up(const std::string& why);
    bool interrupted();

    std::unique_ptr<out123_struct, Out123Deleter> output_;
    long started_rate_ = 0;
    int started_channels_ = 0;
    int started_encoding_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Speech> next_;
    bool cut_ = false;  // the speech under way is to end now
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace sim
