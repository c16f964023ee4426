#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "KelbotASR.h"
#include "kuv_logger.h"

#ifndef PARLOMAT_DATABAKER_ENDPOINT
#error "PARLOMAT_DATABAKER_ENDPOINT must be defined by the build"
#endif
#ifndef PARLOMAT_BAIDU_ENDPOINT
#error "PARLOMAT_BAIDU_ENDPOINT must be defined by the build"
#endif

namespace kuv {
namespace external {
namespace {

constexpr const char* k_logger_name = "kuv_external_bidu";
constexpr const char* k_baidu_cuid = "8322578";

auto asr_logger()
{
    return log::get(k_logger_name);
}

struct CurlEasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

// The blank line that ends a header block holds no letter or digit.
bool is_header_terminator(const char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // The cast matters: std::isalnum is undefined for a negative char, which a byte above 0x7F
        // may be.
        if (std::isalnum(static_cast<unsigned char>(bytes[i])) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Drops the token's value but keeps its key, so a log still shows that one was sent:
// "x?a=1&tok=abc&spd=5" becomes "x?a=1&tok=&spd=5". A token at the very end leaves nothing after
// "&tok=".
std::string url_without_token(const std::string& url)
{
    const std::string key = "&tok=";
    const auto start = url.find(key);
    if (start == std::string::npos) {
        return url;
    }
    const auto value_start = start + key.size();
    const auto value_end = url.find('&', value_start);
    return url.substr(0, value_start) + (value_end == std::string::npos ? std::string() : url.substr(value_end));
}

KelbotASR::KelbotASR()
{
    log::SinkConfiger configer(true);
    configer.add_stdout().set_as_default();
    log::config(k_logger_name, configer);
    log::set_level(k_logger_name, log::Level::trace);
    curl_global_init(CURL_GLOBAL_ALL);
}

KelbotASR::~KelbotASR() = default;

// Percent-encodes every byte, letters and digits included, so that no character of the text can
// end the parameter or start another one. 'A' (0x41) becomes "%41", and a three-byte UTF-8
// character becomes three such groups, nine characters in all; hence the reserve of three times
// the size.
template <typename Text>
std::string KelbotASR::get_code_unit_sequence(Text str)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(str.size() * 3);
    for (const char c : str) {
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += digits[byte >> 4];
        encoded += digits[byte & 0x0F];
    }
    return encoded;
}

std::string KelbotASR::get_tts_url(const std::string& request_txt, const std::string& curl_token, int spd, int pit,
                                   int vol, int per, long /*timeout*/)
{
    std::string url = std::string(PARLOMAT_BAIDU_ENDPOINT) + "/text2audio" +
                      "?tex=" + get_code_unit_sequence<std::string>(request_txt) + "&lan=zh" + "&cuid=" + k_baidu_cuid +
                      "&ctp=1" + "&tok=" + curl_token + "&spd=" + std::to_string(spd) + "&pit=" + std::to_string(pit) +
                      "&vol=" + std::to_string(vol) + "&per=" + std::to_string(per);
    asr_logger()->debug("BIDU TTS url: {}", url_without_token(url));
    return url;
}

std::string KelbotASR::get_tts_url_from_databaker(const std::string& tts_text)
{
    return std::string(PARLOMAT_DATABAKER_ENDPOINT) + "/tts" + "?user_id=" + "speech" + "&domain=1" + "&language=zh" +
           "&speed=5" + "&volume=9" + "&pitch=5" + "&text=" + get_code_unit_sequence<std::string>(tts_text);
}

std::string KelbotASR::get_tts_pcm(const std::string& request_txt, const std::string& /*curl_token*/, int /*spd*/,
                                   int /*pit*/, int /*vol*/, int /*per*/, long timeout)
{
    asr_logger()->debug("{} Enter", __func__);
    const std::string url = get_tts_url_from_databaker(request_txt);
    asr_logger()->debug("{} request_txt: {}", __func__, request_txt);
    asr_logger()->debug("{} after get_tts_url: {}", __func__, url);
    if (url.empty()) {
        return "";
    }

    const CurlEasy handle(curl_easy_init());
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADER, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &KelbotASR::curl_write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &curl_data_);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Signals for time-outs would reach whatever thread of the daemon runs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    resetData();

    const CURLcode code = curl_easy_perform(curl);
    std::string result;
    if (code != CURLE_OK) {
        asr_logger()->debug("{} curl_easy_perform() failed: {}", __func__, curl_easy_strerror(code));
    } else {
        const std::lock_guard<std::mutex> lock(curl_data_.cb_mtx);
        asr_logger()->debug("{} got header:\n{}", __func__, curl_data_.response_header);
        if (is_valid_data()) {
            result = curl_data_.response_data;
        }
        asr_logger()->debug("{} got data size = {}", __func__, curl_data_.response_data.size());
    }
    asr_logger()->debug("{} exit", __func__);
    return result;
}

size_t KelbotASR::curl_write_cb(char* contents, size_t size, size_t nmemb, void* userdata)
{
    asr_logger()->debug("{} Enter", __func__);
    asr_logger()->debug("{} after cast data", __func__);
    auto* data = static_cast<CurlData*>(userdata);
    if (data == nullptr) {
        asr_logger()->debug("{} user data is null", __func__);
        return 0;
    }
    const std::lock_guard<std::mutex> lock(data->cb_mtx);
    const size_t realsize = size * nmemb;
    asr_logger()->debug("{} before append data", __func__);
    if (data->header_flag && is_header_terminator(contents, realsize)) {
        data->header_flag = false;
        return realsize;
    }
    if (data->header_flag) {
        data->response_header.append(contents, realsize);
    } else {
        if (data->size + realsize > k_max_reply_body) {
            asr_logger()->debug("{} reply body exceeds {} bytes, transfer aborted", __func__, k_max_reply_body);
            return 0;
        }
        data->response_data.append(contents, realsize);
        data->size += realsize;
    }
    asr_logger()->debug("{} after append data and exit.", __func__);
    return realsize;
}

void KelbotASR::resetData()
{
    const std::lock_guard<std::mutex> lock(curl_data_.cb_mtx);
    curl_data_.header_flag = true;
    curl_data_.response_data.clear();
    curl_data_.response_header.clear();
    curl_data_.size = 0;
}

bool KelbotASR::is_valid_data()
{
    if (curl_data_.response_header.find("audio/mp3") == std::string::npos) {
        return false;
    }
    asr_logger()->debug("{} got tts success", __func__);
    return true;
}

}  // namespace external
}  // namespace kuv
