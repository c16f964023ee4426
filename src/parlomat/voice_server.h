// The daemon's single front for speech synthesis: one request at a time,
// with fixed voice parameters.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace kuv {
namespace external {
class KelbotASR;
}

class voiceServer {
public:
    voiceServer();
    ~voiceServer();
    voiceServer(const voiceServer&) = delete;
    voiceServer& operator=(const voiceServer&) = delete;

    // MP3 bytes of the text (spaces removed), or empty when there is no
    // audio; with using_url the Baidu request URL instead. Blocks.
    std::string generate_tts_data_blocking(std::string tts_text_tr, long timeout, bool using_url);

private:
    std::string send_tts_to_engine(const std::string& tts_txt, int spd, int pit, int vol, int per, long timeout,
                                   bool using_url);

    std::string token_;
    std::mutex mtx_;  // serialises requests; taken after app_data::data_mtx_
    std::shared_ptr<external::KelbotASR> asr_tts_server_;
};

}  // namespace kuv
