#include "parlomat/voice_server.h"

#include <algorithm>

#include "KelbotASR.h"
#include "parlomat/daemon_logger.h"
#include "parlomat/log_text.h"

namespace kuv {

voiceServer::voiceServer() : asr_tts_server_(std::make_shared<external::KelbotASR>()) {}

voiceServer::~voiceServer() = default;

std::string voiceServer::generate_tts_data_blocking(std::string tts_text_tr, long timeout, bool using_url)
{
    tts_text_tr.erase(std::remove(tts_text_tr.begin(), tts_text_tr.end(), ' '), tts_text_tr.end());
    if (tts_text_tr.empty()) {
        return "";
    }
    return send_tts_to_engine(tts_text_tr, 5, 5, 9, 0, timeout, using_url);
}

std::string voiceServer::send_tts_to_engine(const std::string& tts_txt, int spd, int pit, int vol, int per,
                                            long timeout, bool using_url)
{
    const std::lock_guard<std::mutex> lock(mtx_);
    if (using_url) {
        std::string url = asr_tts_server_->get_tts_url(tts_txt, token_, spd, pit, vol, per, timeout);
        logger()->debug("{} got pcm data: {}", __func__, bounded_for_log(external::url_without_token(url)));
        return url;
    }
    std::string audio = asr_tts_server_->get_tts_pcm(tts_txt, token_, spd, pit, vol, per, timeout);
    logger()->debug("{} got pcm data size: {}", __func__, audio.size());
    return audio;
}

}  // namespace kuv
