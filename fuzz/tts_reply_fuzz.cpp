// The text-to-speech client's reply handling on arbitrary bytes, delivered
// the way libcurl does with CURLOPT_HEADER: one call per header line, then
// the body in chunks. The body never grows past its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KelbotASR.h"
#include "kuv_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        kuv::log::set_level("kuv_external_bidu", kuv::log::Level::off);
        return true;
    }();
    (void)quiet;

    kuv::external::CurlData reply;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t newline = bytes.find('\n', start);
        const std::size_t end = newline == std::string::npos ? bytes.size() : newline + 1;
        const std::size_t accepted = kuv::external::KelbotASR::curl_write_cb(&bytes[start], 1, end - start, &reply);
        if (accepted != end - start) {
            break;
        }
        start = end;
    }
    if (reply.size != reply.response_data.size() || reply.size > kuv::external::k_max_reply_body) {
        std::abort();
    }
    return 0;
}
