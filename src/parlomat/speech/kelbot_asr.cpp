#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

#include "KelbotASR.h"
#include "kuvlogger/kuv_logger.h"
#include "parlomat/base/ascii_text.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/log_text.h"
#include "parlomat/speech/synthesis_abandon.h"

#ifndef PARLOMAT_DATABAKER_ENDPOINT
#error "PARLOMAT_DATABAKER_ENDPOINT must be defined by the build"
#endif
#ifndef PARLOMAT_BAIDU_ENDPOINT
#error "PARLOMAT_BAIDU_ENDPOINT must be defined by the build"
#endif

namespace kuv {
namespace external {
namespace {

constexpr const char* k_baidu_cuid = "8322578";

auto asr_logger()
{
    return log::get(k_speech_logger_name);
}

struct CurlEasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
struct CurlMultiCleanup {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;

// The longest an abandonable transfer's wait sleeps between two looks at
// the abandon, should its event be missing; libcurl's own timers (the
// request's time-out) wake it sooner.
constexpr int k_longest_wait_ms = 1000;

// The blank line that ends a header block holds no letter or digit.
bool is_header_terminator(const char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (std::isalnum(static_cast<unsigned char>(bytes[i])) != 0) {
            return false;
        }
    }
    return true;
}

// Each header block, an interim reply's too, opens with its status line.
bool is_status_line(const char* bytes, size_t length)
{
    const std::string_view line(bytes, length);
    return line.compare(0, 5, "HTTP/") == 0;
}

// The media type of a Content-Type value, its parameters and the blanks
// around it left out; media types compare without regard to case.
bool names_audio_mp3(const char* content_type)
{
    if (content_type == nullptr) {
        return false;
    }
    std::string_view type(content_type);
    type = type.substr(0, type.find(';'));
    const auto first = type.find_first_not_of(" \t");
    const auto last = type.find_last_not_of(" \t");
    if (first == std::string_view::npos) {
        return false;
    }
    return equals_ignoring_case(type.substr(first, last - first + 1), "audio/mp3");
}

// Counts the call. The first calls of a transfer log their own lines; past
// them only the bytes are summed, since a reply trickling in a byte at a time
// would otherwise log hundreds of thousands of lines.
bool logs_this_call(CurlData& data, size_t realsize) REQUIRES(data.cb_mtx)
{
    ++data.callback_calls;
    if (data.callback_calls <= k_logged_callback_calls) {
        return true;
    }
    data.unlogged_bytes += realsize;
    return false;
}

// Every `name` line of the final reply, none of an interim reply's, joined
// by ", ".
std::string header_lines_of(CURL* curl, const char* name)
{
    std::string values;
    curl_header* header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
        return values;
    }
    const size_t amount = header->amount;
    for (size_t index = 0; index < amount; ++index) {
        if (curl_easy_header(curl, name, index, CURLH_HEADER, -1, &header) == CURLHE_OK) {
            values += (values.empty() ? "" : ", ") + std::string(header->value);
        }
    }
    return values;
}

ReplyCaching caching_of(CURL* curl)
{
    ReplyCaching caching{header_lines_of(curl, "Cache-Control"), header_lines_of(curl, "Expires"),
                         header_lines_of(curl, "Date"), std::nullopt};
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        caching.content_length = static_cast<std::uint64_t>(length);
    }
    return caching;
}

enum class Taken { appended, skipped, refused };

// What one callback does with its bytes, under the buffer's lock. Plain
// functions, not lambdas: Clang 14 maps a lambda's REQUIRES on its parameter
// to the closure instead.
using TakeBytes = Taken (*)(CurlData& data, const char* callback, const char* contents, size_t realsize);

Taken append_body(CurlData& data, const char* callback, const char* contents, size_t realsize) REQUIRES(data.cb_mtx)
{
    if (data.size + realsize > k_max_reply_body) {
        asr_logger()->debug("{} reply body exceeds {} bytes, transfer aborted", callback, k_max_reply_body);
        return Taken::refused;
    }
    data.response_data.append(contents, realsize);
    data.size += realsize;
    return Taken::appended;
}

Taken append_header(CurlData& data, const char* /*callback*/, const char* contents, size_t realsize)
    REQUIRES(data.cb_mtx)
{
    if (is_status_line(contents, realsize)) {
        // Only the final reply's header block is kept: an interim reply
        // (100 Continue, 103 Early Hints) says nothing about the speech.
        data.response_header.clear();
    }
    if (is_header_terminator(contents, realsize)) {
        return Taken::skipped;
    }
    if (data.response_header.size() + realsize <= k_max_reply_header) {
        data.response_header.append(contents, realsize);
    }
    return Taken::appended;
}

// What the two callbacks share: the buffer, the count of calls with their
// log lines, and the buffer's lock around `take`.
size_t take_callback_bytes(const char* callback, void* userdata, const char* contents, size_t realsize, TakeBytes take)
{
    auto* data = static_cast<CurlData*>(userdata);
    if (data == nullptr) {
        asr_logger()->debug("{} user data is null", callback);
        return 0;
    }
    const MutexLocker lock(data->cb_mtx);
    const bool logged = logs_this_call(*data, realsize);
    if (logged) {
        asr_logger()->debug("{} Enter", callback);
        asr_logger()->debug("{} after cast data", callback);
        asr_logger()->debug("{} before append data", callback);
    }
    const Taken taken = take(*data, callback, contents, realsize);
    if (taken == Taken::refused) {
        return 0;
    }
    if (logged && taken == Taken::appended) {
        asr_logger()->debug("{} after append data and exit.", callback);
    }
    return realsize;
}

// One option of a transfer; false, with the option and libcurl's reason
// logged, when libcurl refuses it (a URL longer than it takes, an option
// this libcurl lacks).
template <class Value>
bool set_option(CURL* curl, CURLoption option, const char* name, Value value)
{
    const CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK) {
        asr_logger()->debug("{} curl_easy_setopt {} failed: {}", "get_tts_pcm", name, curl_easy_strerror(code));
        return false;
    }
    return true;
}

// libcurl's transfer-progress callback: a non-zero result ends the transfer
// (CURLE_ABORTED_BY_CALLBACK).
int abandon_on_progress(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const SynthesisAbandon*>(abandon)->wanted() ? 1 : 0;
}

// As curl_easy_perform, in the calling thread, with the transfer's waits also
// woken by the abandon's event: a wake-up that begins to wait cuts the
// transfer at once, whether bytes flow or the service keeps silent (then
// libcurl would call the progress callback only about once a second).
CURLcode perform_abandonable(CURL* curl, SynthesisAbandon& abandon)
{
    if (!set_option(curl, CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &abandon_on_progress) ||
        !set_option(curl, CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &abandon) ||
        !set_option(curl, CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L)) {
        return CURLE_FAILED_INIT;
    }
    const CurlMulti multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    // Taken out before the multi handle goes, so that the easy handle stays
    // usable for its information.
    struct Added {
        CURLM* multi;
        CURL* curl;
        ~Added() { curl_multi_remove_handle(multi, curl); }
    } added{multi.get(), curl};
    abandon.drain_event();
    int running = 1;
    while (true) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
        if (running == 0) {
            break;
        }
        if (abandon.wanted()) {
            return CURLE_ABORTED_BY_CALLBACK;
        }
        curl_waitfd wake{abandon.event(), CURL_WAIT_POLLIN, 0};
        const unsigned int extra = wake.fd >= 0 ? 1 : 0;
        if (curl_multi_poll(multi.get(), &wake, extra, k_longest_wait_ms, nullptr) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
        if (wake.revents != 0) {
            abandon.drain_event();
        }
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
            return message->data.result;
        }
    }
    return CURLE_FAILED_INIT;
}

}  // namespace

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
    log::config(k_speech_logger_name, configer);
    log::set_level(k_speech_logger_name, log::Level::trace);
    const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        asr_logger()->debug("{} curl_global_init failed: {}", "KelbotASR", curl_easy_strerror(code));
    }
}

KelbotASR::~KelbotASR() = default;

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
    asr_logger()->debug("BIDU TTS url: {}", bounded_for_log(url_without_token(url)));
    return url;
}

std::string KelbotASR::get_tts_url_from_databaker(const std::string& tts_text)
{
    return std::string(PARLOMAT_DATABAKER_ENDPOINT) + "/tts" + "?user_id=" + "speech" + "&domain=1" + "&language=zh" +
           "&speed=5" + "&volume=9" + "&pitch=5" + "&text=" + get_code_unit_sequence<std::string>(tts_text);
}

std::string KelbotASR::get_tts_pcm(const std::string& request_txt, const std::string& /*curl_token*/, int /*spd*/,
                                   int /*pit*/, int /*vol*/, int /*per*/, long timeout, SynthesisAbandon* abandon)
{
    asr_logger()->debug("{} Enter", __func__);
    const std::string url = get_tts_url_from_databaker(request_txt);
    asr_logger()->debug("{} request_txt: {}", __func__, bounded_for_log(request_txt));
    asr_logger()->debug("{} after get_tts_url: {}", __func__, bounded_for_log(url));

    const CurlEasy handle(curl_easy_init());
    CURL* curl = handle.get();
    if (curl == nullptr) {
        asr_logger()->debug("{} curl_easy_init() failed", __func__);
        return "";
    }
    // Signals for time-outs would reach whatever thread of the daemon runs.
    const bool configured =
        set_option(curl, CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT", timeout) &&
        set_option(curl, CURLOPT_URL, "CURLOPT_URL", url.c_str()) &&
        set_option(curl, CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &KelbotASR::curl_header_cb) &&
        set_option(curl, CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &curl_data_) &&
        set_option(curl, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &KelbotASR::curl_write_cb) &&
        set_option(curl, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &curl_data_) &&
        set_option(curl, CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L) &&
        set_option(curl, CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
    if (!configured) {
        return "";
    }
    resetData();

    const CURLcode code = abandon != nullptr ? perform_abandonable(curl, *abandon) : curl_easy_perform(curl);
    std::string result;
    const MutexLocker lock(curl_data_.cb_mtx);
    if (curl_data_.callback_calls > k_logged_callback_calls) {
        asr_logger()->debug("{} {} more callback calls with {} bytes not logged one by one", __func__,
                            curl_data_.callback_calls - k_logged_callback_calls, curl_data_.unlogged_bytes);
    }
    if (code != CURLE_OK) {
        asr_logger()->debug("{} curl_easy_perform() failed: {}", __func__, curl_easy_strerror(code));
    } else {
        long status = 0;
        char* content_type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
        asr_logger()->debug("{} got header:\n{}", __func__, bounded_for_log(curl_data_.response_header));
        const size_t size = curl_data_.response_data.size();
        if (is_valid_data(status, content_type)) {
            result = std::move(curl_data_.response_data);
            curl_data_.caching = caching_of(curl);
        }
        asr_logger()->debug("{} got data size = {}", __func__, size);
    }
    asr_logger()->debug("{} exit", __func__);
    return result;
}

size_t KelbotASR::curl_write_cb(char* contents, size_t size, size_t nmemb, void* userdata)
{
    return take_callback_bytes(__func__, userdata, contents, size * nmemb, append_body);
}

size_t KelbotASR::curl_header_cb(char* contents, size_t size, size_t nmemb, void* userdata)
{
    return take_callback_bytes(__func__, userdata, contents, size * nmemb, append_header);
}

void KelbotASR::resetData()
{
    const MutexLocker lock(curl_data_.cb_mtx);
    curl_data_.response_data.clear();
    curl_data_.response_header.clear();
    curl_data_.size = 0;
    curl_data_.callback_calls = 0;
    curl_data_.unlogged_bytes = 0;
    curl_data_.caching = ReplyCaching{};
}

ReplyCaching KelbotASR::last_reply_caching()
{
    const MutexLocker lock(curl_data_.cb_mtx);
    return curl_data_.caching;
}

bool KelbotASR::is_valid_data(long status, const char* content_type)
{
    if (status != 200 || !names_audio_mp3(content_type)) {
        asr_logger()->debug("{} not speech: status {}, content type {}", __func__, status,
                            bounded_for_log(content_type != nullptr ? content_type : "(none)"));
        return false;
    }
    asr_logger()->debug("{} got tts success", __func__);
    return true;
}

}  // namespace external
}  // namespace kuv
