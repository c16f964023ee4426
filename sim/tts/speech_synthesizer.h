// Mandarin speech synthesis with the espeak-ng library.
//
// espeak-ng keeps its state in globals: one SpeechSynthesizer per process,
// and its mutex serialises the callers (one per connection thread).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Pcm {
    int sample_rate = 0;
    std::vector<std::int16_t> samples;  // mono
};

class SpeechSynthesizer {
    struct OpenKey {
        explicit OpenKey() = default;
    };

public:
    // Nothing, with the reason in `error`, when espeak-ng or its voice cannot
    // be loaded.
    static std::unique_ptr<SpeechSynthesizer> open(const std::string& voice, std::string& error);

    explicit SpeechSynthesizer(OpenKey) {}
    SpeechSynthesizer(const SpeechSynthesizer&) = delete;
    SpeechSynthesizer& operator=(const SpeechSynthesizer&) = delete;
    ~SpeechSynthesizer();

    // UTF-8 text in; nothing when espeak-ng fails or produces no sound.
    std::optional<Pcm> synthesize(const std::string& text);

private:
    std::mutex mtx_;  // guards every call into espeak-ng
    int sample_rate_ = 0;
};

// The text as MP3 audio; empty when synthesis or encoding fails.
std::string synthesize_mp3(SpeechSynthesizer& synthesizer, const std::string& text);

}  // namespace sim
