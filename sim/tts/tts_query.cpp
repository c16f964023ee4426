/*
 * Checks a request target against one exact form and extracts the text to speak. The path comes
 * first, then the fixed parameters are taken off the front of the query one by one, and what
 * remains must be the text parameter alone. Its value is percent-decoded and then checked as
 * UTF-8. The first mismatch ends the parse with a reason, and nothing is kept between calls, so
 * threads may parse at the same time.
 */
#include "sim/tts/tts_query.h"

#include <array>
#include <utility>

#include "sim/common/hex.h"

namespace sim {
namespace {

// The order counts: parse_tts_target compares the query with this list position by position.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> k_fixed_parameters{{
    {"user_id", "speech"},
    {"domain", "1"},
    {"language", "zh"},
    {"speed", "5"},
    {"volume", "9"},
    {"pitch", "5"},
}};

// Takes the next "key=value" off the front of the query.
std::pair<std::string_view, std::string_view> next_parameter(std::string_view& query)
{
    const auto ampersand = query.find('&');
    // Without an ampersand find returns npos, and substr then takes the whole rest.
    std::string_view parameter = query.substr(0, ampersand);
    query = ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos) {
        // A bare key gives an empty value, so "text" and "text=" end in the same refusal. With an
        // "=", the split is at the first one and later ones belong to the value.
        return {parameter, {}};
    }
    return {parameter.substr(0, equals), parameter.substr(equals + 1)};
}

TtsRequest refuse(std::string problem)
{
    return {TtsRequest::Outcome::bad_query, {}, std::move(problem)};
}

bool is_continuation(unsigned char byte)
{
    // Continuation bytes have the form 10xxxxxx, so the mask keeps the top two bits.
    return (byte & 0xC0) == 0x80;
}

// Length of the UTF-8 sequence a lead byte opens, 0 for a byte that cannot
// lead one (continuation bytes, overlong two-byte leads, beyond U+10FFFF).
std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// The second byte limits that rule out overlong forms, surrogates and code
// points beyond U+10FFFF.
bool second_byte_allowed(unsigned char lead, unsigned char second)
{
    switch (lead) {
        case 0xE0:
            return second >= 0xA0;
        case 0xED:
            return second <= 0x9F;
        case 0xF0:
            return second >= 0x90;
        case 0xF4:
            return second <= 0x8F;
        default:
            return true;
    }
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view encoded)
{
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded += encoded[i];
            continue;
        }
        // Both digits must lie inside the input. For "%41" index 2 is below the size 3; for "%4"
        // it equals the size 2 and the escape is refused.
        if (i + 2 >= encoded.size()) {
            return std::nullopt;
        }
        const auto byte = byte_of_hex(encoded[i + 1], encoded[i + 2]);
        if (!byte) {
            return std::nullopt;
        }
        decoded += *byte;
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
    }
    return decoded;
}

bool is_valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequence_length(lead);
        // The length check keeps the reads of text[i + k] below in range. E4 BD opens a three-byte
        // sequence with two bytes left, so it is refused.
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (!is_continuation(static_cast<unsigned char>(text[i + k]))) {
                return false;
            }
        }
        // The second byte is already known to be a continuation; some leads narrow it further. ED
        // A0 80 would be the surrogate U+D800 and fails because A0 is above 9F.
        if (length > 2 && !second_byte_allowed(lead, static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        i += length;
    }
    return true;
}

TtsRequest parse_tts_target(std::string_view target)
{
    const auto question = target.find('?');
    // Without a "?" this compares the whole target, so "/tts" passes here and is refused below for
    // its missing query.
    if (target.substr(0, question) != "/tts") {
        return {TtsRequest::Outcome::not_found, {}, "no such path"};
    }
    if (question == std::string_view::npos) {
        return refuse("no query");
    }

    std::string_view query = target.substr(question + 1);
    for (const auto& [key, expected] : k_fixed_parameters) {
        const auto [got_key, got_value] = next_parameter(query);
        if (got_key != key) {
            return refuse("expected parameter " + std::string(key) + ", found '" + std::string(got_key) + "'");
        }
        if (got_value != expected) {
            return refuse(std::string(key) + " must be " + std::string(expected));
        }
    }
    // Checked before the text is taken, so a trailing "&" is refused too. An ampersand within the
    // text has to arrive as %26.
    if (query.find('&') != std::string_view::npos) {
        return refuse("parameters after text");
    }
    const auto [text_key, encoded_text] = next_parameter(query);
    if (text_key != "text") {
        return refuse("expected parameter text, found '" + std::string(text_key) + "'");
    }
    std::optional<std::string> text = percent_decode(encoded_text);
    if (!text) {
        return refuse("text is not percent-encoded");
    }
    if (text->empty()) {
        return refuse("text is empty");
    }
    // Must follow decoding: the encoded form is plain ASCII and would hide broken sequences.
    if (!is_valid_utf8(*text)) {
        return refuse("text is not UTF-8");
    }
    return {TtsRequest::Outcome::speak, std::move(*text), {}};
}

}  // namespace sim
