/*
 * Turns text into 16-bit samples through espeak-ng and passes them to the encoder when MP3 is
 * wanted. Opening the synthesizer initialises the library, selects synchronous output and a voice,
 * and registers the callback. Synthesis then holds the mutex and gives the library a pointer to
 * its own sample vector, which the callback fills before the call returns. The destructor shuts
 * the library down, so no synthesis may still be running by then.
 */
#include "sim/tts/speech_synthesizer.h"

#include <array>

#include <espeak-ng/espeak_ng.h>

#include "sim/tts/mp3_encoder.h"

namespace sim {
namespace {

std::string status_text(espeak_ng_STATUS status)
{
    std::array<char, 256> message{};
    espeak_ng_GetStatusCodeMessage(status, message.data(), message.size());
    return message.data();
}

// espeak-ng hands each block of samples to this callback; the user data of
// the synthesis call is the vector that collects them.
int collect_samples(short* samples, int count, espeak_EVENT* events)
{
    // espeak-ng marks the end of synthesis with a null sample pointer. Returning 0 tells it to
    // carry on, 1 would abort.
    if (samples == nullptr || count <= 0 || events == nullptr || events->user_data == nullptr) {
        return 0;
    }
    auto& collected = *static_cast<std::vector<std::int16_t>*>(events->user_data);
    collected.insert(collected.end(), samples, samples + count);
    return 0;
}

}  // namespace

std::unique_ptr<SpeechSynthesizer> SpeechSynthesizer::open(const std::string& voice, std::string& error)
{
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    espeak_ng_ClearErrorContext(&context);
    if (status != ENS_OK) {
        error = "espeak-ng initialisation failed: " + status_text(status);
        return nullptr;
    }
    // Created before the remaining steps so that a failure below destroys it, and its destructor
    // terminates the initialised library.
    auto synthesizer = std::make_unique<SpeechSynthesizer>(OpenKey());
    status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
    if (status == ENS_OK) {
        status = espeak_ng_SetVoiceByName(voice.c_str());
    }
    if (status != ENS_OK) {
        error = "espeak-ng voice " + voice + ": " + status_text(status);
        return nullptr;
    }
    espeak_SetSynthCallback(collect_samples);
    synthesizer->sample_rate_ = espeak_ng_GetSampleRate();
    return synthesizer;
}

SpeechSynthesizer::~SpeechSynthesizer()
{
    espeak_ng_Terminate();
}

std::optional<Pcm> SpeechSynthesizer::synthesize(const std::string& text)
{
    Pcm pcm;
    pcm.sample_rate = sample_rate_;
    const std::lock_guard<std::mutex> lock(mtx_);
    // The size includes the terminating NUL. The last argument reaches collect_samples as
    // user_data, so it must point to a vector of int16_t.
    const espeak_ng_STATUS status = espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                                         espeakCHARS_UTF8, nullptr, &pcm.samples);
    if (status != ENS_OK || pcm.samples.empty()) {
        return std::nullopt;
    }
    return pcm;
}

std::string synthesize_mp3(SpeechSynthesizer& synthesizer, const std::string& text)
{
    const std::optional<Pcm> pcm = synthesizer.synthesize(text);
    if (!pcm) {
        return {};
    }
    return encode_mp3(pcm->samples, pcm->sample_rate);
}

}  // namespace sim
