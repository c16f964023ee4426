/*
 * Turns text into MP3 bytes or a request URL, one call at a time. The public call strips spaces
 * and fixes the voice parameters, then send_tts_to_engine takes the lock and holds it to the end.
 * From there a request goes through the cache, if there is one, and on a miss to the service,
 * unless its health forbids asking. The origin and the service note are filled in along the way,
 * so each early return leaves them describing what happened.
 */
#include "parlomat/speech/voice_server.h"

#include <algorithm>

#include "KelbotASR.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/log_text.h"

namespace kuv {

std::string speech_origin_note(SpeechOrigin origin)
{
    switch (origin) {
        case SpeechOrigin::cache_miss:
            return "speech cache miss";
        case SpeechOrigin::cache_hit:
            return "speech cache hit";
        default:
            return "";
    }
}

voiceServer::voiceServer(std::unique_ptr<SpeechCache> speech_cache, std::optional<SpeechServiceHealth> service_health)
    : asr_tts_server_(std::make_shared<external::KelbotASR>()),
      speech_cache_(std::move(speech_cache)),
      service_health_(std::move(service_health))
{}

voiceServer::~voiceServer() = default;

std::string voiceServer::generate_tts_data_blocking(std::string tts_text_tr, long timeout, bool using_url,
                                                    SpeechOrigin* origin, SpeechServiceNote* service,
                                                    SynthesisAbandon* abandon)
{
    SpeechOrigin ignored_origin = SpeechOrigin::uncached;
    SpeechOrigin& taken_from = origin != nullptr ? *origin : ignored_origin;
    taken_from = SpeechOrigin::uncached;
    SpeechServiceNote ignored_note;
    SpeechServiceNote& note = service != nullptr ? *service : ignored_note;
    note = SpeechServiceNote{};
    // Removes only the space character, so "a b" becomes "ab" while tabs and line breaks stay. As
    // the cache key is made from the stripped text, texts differing only in spaces share an entry.
    tts_text_tr.erase(std::remove(tts_text_tr.begin(), tts_text_tr.end(), ' '), tts_text_tr.end());
    if (tts_text_tr.empty()) {
        return "";
    }
    return send_tts_to_engine(tts_text_tr, 5, 5, 9, 0, timeout, using_url, taken_from, note, abandon);
}

std::string voiceServer::send_tts_to_engine(const std::string& tts_txt, int spd, int pit, int vol, int per,
                                            long timeout, bool using_url, SpeechOrigin& origin,
                                            SpeechServiceNote& service, SynthesisAbandon* abandon)
{
    const MutexLocker lock(mtx_);
    // Neither the cache nor the service's health takes part here, and the note keeps its defaults.
    if (using_url) {
        std::string url = asr_tts_server_->get_tts_url(tts_txt, token_, spd, pit, vol, per, timeout);
        logger()->debug("{} got pcm data: {}", __func__, bounded_for_log(external::url_without_token(url)));
        return url;
    }
    // Set before the request, because a cache hit, a pause or an abandoned transfer never reaches
    // note_request and must still report the state.
    if (service_health_) {
        service.down = service_health_->down();
    }
    std::string audio = speech_cache_
                            ? cached_or_fetched(tts_txt, spd, pit, vol, per, timeout, origin, service, abandon)
                            : fetched(tts_txt, spd, pit, vol, per, timeout, service, abandon);
    logger()->debug("{} got pcm data size: {}", __func__, audio.size());
    return audio;
}

std::string voiceServer::fetched(const std::string& tts_txt, int spd, int pit, int vol, int per, long timeout,
                                 SpeechServiceNote& service, SynthesisAbandon* abandon)
{
    // Being left alone counts as failed for the caller but is not passed to note_request, so
    // answers during a pause don't lengthen it.
    if (service_health_ && !service_health_->may_ask()) {
        service.failed = true;
        return "";
    }
    std::string audio = asr_tts_server_->get_tts_pcm(tts_txt, token_, spd, pit, vol, per, timeout, abandon);
    // A transfer cut for a wake-up says nothing of the service's health.
    if (abandon != nullptr && abandon->wanted()) {
        // The note's failed flag stays false here, even when the audio is empty.
        return audio;
    }
    if (service_health_) {
        service_health_->note_request(!audio.empty(), service, "send_tts_to_engine");
    } else {
        service.failed = audio.empty();
    }
    return audio;
}

std::string voiceServer::cached_or_fetched(const std::string& tts_txt, int spd, int pit, int vol, int per, long timeout,
                                           SpeechOrigin& origin, SpeechServiceNote& service, SynthesisAbandon* abandon)
{
    // The token is the caller's, not part of what is said: it stays out of
    // the key.
    const std::string key =
        speech_cache_key(asr_tts_server_->get_tts_url_from_databaker(tts_txt), VoiceParameters{spd, pit, vol, per});
    // Without a key the cache is neither read nor written, and the origin stays uncached.
    if (key.empty()) {
        return fetched(tts_txt, spd, pit, vol, per, timeout, service, abandon);
    }
    // A hit needs no service, so known answers are still spoken during a pause.
    if (auto audio = speech_cache_->find(key)) {
        origin = SpeechOrigin::cache_hit;
        logger()->debug("{} from the speech cache: {} bytes for {}", __func__, audio->size(), bounded_for_log(tts_txt));
        return std::move(*audio);
    }
    origin = SpeechOrigin::cache_miss;
    // A failed synthesis is never kept: the next answer asks again.
    std::string audio = fetched(tts_txt, spd, pit, vol, per, timeout, service, abandon);
    if (!audio.empty()) {
        // The caching details are those of the client's last reply; mtx_, held since the fetch,
        // keeps another synthesis from replacing them.
        speech_cache_->store(key, audio, asr_tts_server_->last_reply_caching());
    }
    return audio;
}

}  // namespace kuv
