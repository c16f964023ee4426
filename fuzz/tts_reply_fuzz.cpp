// The text-to-speech client's reply handling on arbitrary bytes, delivered
// the way libcurl does: one header callback call per line up to the first
// blank line, then the body to the write callback in chunks. The body never
// grows past its bound, nor the kept header block past its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KelbotASR.h"
#include "kuvlogger/kuv_logger.h"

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
    bool in_header = true;
    while (start < bytes.size()) {
        const std::size_t newline = bytes.find('\n', start);
        const std::size_t end = newline == std::string::npos ? bytes.size() : newline + 1;
        const bool blank_line = end - start <= 2 && bytes.find_first_not_of("\r\n", start) >= end;
        const auto callback =
            in_header ? kuv::external::KelbotASR::curl_header_cb : kuv::external::KelbotASR::curl_write_cb;
        if (callback(&bytes[start], 1, end - start, &reply) != end - start) {
            break;
        }
        in_header = in_header && !blank_line;
        start = end;
    }
    if (reply.size != reply.response_data.size() || reply.size > kuv::external::k_max_reply_body ||
        reply.response_header.size() > kuv::external::k_max_reply_header) {
        std::abort();
    }
    return 0;
}
