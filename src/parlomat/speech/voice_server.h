// The daemon's single front for speech synthesis: one request at a time,
// with fixed voice parameters, and a speech cache in front of the service
// when one is given.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KelbotASR.h"
#include "parlomat/base/mutex.h"
#include "parlomat/speech/speech_cache.h"
#include "parlomat/speech/speech_service_health.h"
#include "parlomat/speech/synthesis_abandon.h"

namespace kuv {

// Where a synthesis took its speech from.
enum class SpeechOrigin {
    uncached,    // without a cache, or nothing was synthesised
    cache_miss,  // the cache had none: the service was asked
    cache_hit,   // the cache had it: no request was made
};

// The event log's note on a synthesis: empty when no cache took part, so
// that without a cache the event log is what it always was.
std::string speech_origin_note(SpeechOrigin origin);

class voiceServer {
public:
    // Without a cache every synthesis is a request to the service; without
    // a health every miss asks the service, however often it failed.
    explicit voiceServer(std::unique_ptr<SpeechCache> speech_cache = nullptr,
                         std::optional<SpeechServiceHealth> service_health = std::nullopt);
    ~voiceServer();
    voiceServer(const voiceServer&) = delete;
    voiceServer& operator=(const voiceServer&) = delete;

    // MP3 bytes of the text (spaces removed), or empty when there is no
    // audio; with using_url the Baidu request URL instead. Blocks. Where the
    // speech came from goes to `origin`, and what the synthesis made of the
    // speech service to `service`, when given. With `abandon` a request to
    // the service is cut once a wake-up waits on it (a cache hit is not).
    std::string generate_tts_data_blocking(std::string tts_text_tr, long timeout, bool using_url,
                                           SpeechOrigin* origin = nullptr, SpeechServiceNote* service = nullptr,
                                           SynthesisAbandon* abandon = nullptr) EXCLUDES(mtx_);

private:
    // The record names mtx_ in its lock order.
    friend struct app_data;

    std::string send_tts_to_engine(const std::string& tts_txt, int spd, int pit, int vol, int per, long timeout,
                                   bool using_url, SpeechOrigin& origin, SpeechServiceNote& service,
                                   SynthesisAbandon* abandon) EXCLUDES(mtx_);
    // From the cache, or fetched and offered to it.
    std::string cached_or_fetched(const std::string& tts_txt, int spd, int pit, int vol, int per, long timeout,
                                  SpeechOrigin& origin, SpeechServiceNote& service, SynthesisAbandon* abandon)
        REQUIRES(mtx_);
    // From the service, unless its health says to leave it alone.
    std::string fetched(const std::string& tts_txt, int spd, int pit, int vol, int per, long timeout,
                        SpeechServiceNote& service, SynthesisAbandon* abandon) REQUIRES(mtx_);

    std::string token_;
    // One request at a time through the client, and the cache, which has no
    // lock of its own. Taken after the session lock; the client's buffer
    // lock is taken under it.
    Mutex mtx_ ACQUIRED_BEFORE(external::CurlData::cb_mtx);
    std::shared_ptr<external::KelbotASR> asr_tts_server_ GUARDED_BY(mtx_);
    std::unique_ptr<SpeechCache> speech_cache_ GUARDED_BY(mtx_);  // none without a cache
    // With speech_down_cue only: the service's health is the voice server's,
    // under its own lock, which every synthesis takes; no lock of the record
    // is needed to read it.
    std::optional<SpeechServiceHealth> service_health_ GUARDED_BY(mtx_);
};

}  // namespace kuv
