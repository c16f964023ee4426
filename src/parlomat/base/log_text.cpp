/*
 * Prepares outside text for a log line by capping its length and masking its control characters.
 */
#include "parlomat/base/log_text.h"

namespace kuv {
namespace {

// A UTF-8 character is at most four bytes long.
constexpr std::size_t k_max_continuation_bytes = 3;

bool continues_a_character(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string bounded_for_log(std::string_view text)
{
    if (text.size() <= k_max_logged_text) {
        return std::string(text);
    }
    std::size_t cut = k_max_logged_text;
    // text[cut] is the first byte dropped. If a three-byte character starts at 4095, byte 4096
    // continues it, so the cut moves back to 4095 and drops it whole. Malformed text costs at most
    // three bytes more.
    while (cut > k_max_logged_text - k_max_continuation_bytes && continues_a_character(text[cut])) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string bounded_for_log(const char* text)
{
    return text == nullptr ? std::string("(null)") : bounded_for_log(std::string_view(text));
}

std::string without_control_characters(std::string text)
{
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return text;
}

}  // namespace kuv
