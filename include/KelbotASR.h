// Text-to-speech over HTTP: one blocking GET per synthesis.
//
// Not for concurrent requests: the owner (voiceServer) serialises calls.
// Lock order: the owner's mutex, then CurlData::cb_mtx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "parlomat/base/mutex.h"

namespace kuv {
class SynthesisAbandon;

namespace external {

// A reply larger than this is not a spoken sentence: the transfer is aborted.
constexpr size_t k_max_reply_body = size_t{8} * 1024 * 1024;
// Header lines beyond this are not kept; they are only logged.
constexpr size_t k_max_reply_header = size_t{64} * 1024;
// Callback calls of one transfer that each log their own lines; the calls
// past these are summed up in one line when the transfer ends.
constexpr size_t k_logged_callback_calls = 64;

// The URL with the value of its "tok" parameter left out, for logging: the
// access token never reaches a log.
std::string url_without_token(const std::string& url);

// What a final reply says of how long its body may be kept, as it said it.
struct ReplyCaching {
    std::string cache_control;                    // every Cache-Control line, joined by ", "
    std::string expires;                          // the Expires line; empty without one
    std::string date;                             // the Date line; empty without one
    std::optional<std::uint64_t> content_length;  // none when the reply declared none
};

// Filled by libcurl's callbacks, read once the transfer is over.
struct CurlData {
    // Guards the fields below; nothing but the logger's lock is taken under it.
    Mutex cb_mtx;
    std::string response_data GUARDED_BY(cb_mtx);  // body of the last reply
    std::string response_header
        GUARDED_BY(cb_mtx);              // header lines of the last reply's final header block, without the blank line
    size_t size GUARDED_BY(cb_mtx) = 0;  // body bytes appended since the last reset
    size_t callback_calls GUARDED_BY(cb_mtx) = 0;  // header and body callback calls since the last reset
    size_t unlogged_bytes GUARDED_BY(cb_mtx) = 0;  // bytes of the calls past k_logged_callback_calls
    ReplyCaching caching GUARDED_BY(cb_mtx);       // of the last final reply taken as audio
};

class KelbotASR {
public:
    KelbotASR();
    ~KelbotASR();
    KelbotASR(const KelbotASR&) = delete;
    KelbotASR& operator=(const KelbotASR&) = delete;

    // The Baidu request URL for the text; makes no request.
    std::string get_tts_url(const std::string& request_txt, const std::string& curl_token, int spd, int pit, int vol,
                            int per, long timeout);
    // The DataBaker request URL for the text; makes no request.
    std::string get_tts_url_from_databaker(const std::string& tts_text);
    // MP3 bytes from DataBaker, or empty when the reply is not audio or the
    // request failed within `timeout` seconds. With `abandon` the transfer
    // is cut, within milliseconds, once a wake-up waits on it.
    std::string get_tts_pcm(const std::string& request_txt, const std::string& curl_token, int spd, int pit, int vol,
                            int per, long timeout, SynthesisAbandon* abandon = nullptr) EXCLUDES(curl_data_.cb_mtx);

    // What the last reply taken as audio said of its keeping, for a cache to
    // honour; all empty after any other reply.
    ReplyCaching last_reply_caching() EXCLUDES(curl_data_.cb_mtx);

    // libcurl's callbacks; `userdata` is the buffer of the client that
    // started the transfer. Header lines, those of interim (1xx) replies and
    // trailers included, reach only the header callback, so no header byte
    // is ever taken for speech.
    static size_t curl_write_cb(char* contents, size_t size, size_t nmemb, void* userdata);
    static size_t curl_header_cb(char* contents, size_t size, size_t nmemb, void* userdata);

private:
    void resetData() EXCLUDES(curl_data_.cb_mtx);
    // Audio is a final status of 200 under a Content-Type of audio/mp3.
    bool is_valid_data(long status, const char* content_type);
    template <typename Text>
    std::string get_code_unit_sequence(Text str);

    CurlData curl_data_;
};

}  // namespace external
}  // namespace kuv
