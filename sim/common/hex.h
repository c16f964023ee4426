// Two hex digits as one byte: the journals' \xNN escapes and the speech
// service's percent-encoded text both carry bytes that way.
#pragma once

#include <optional>

namespace sim {

inline std::optional<int> hex_digit_value(char digit)
{
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return std::nullopt;
}

// The byte of the digits `high` and `low`, either case; nothing when one is
// not a hex digit.
inline std::optional<char> byte_of_hex(char high, char low)
{
    const auto high_value = hex_digit_value(high);
    const auto low_value = hex_digit_value(low);
    if (!high_value || !low_value) {
        return std::nullopt;
    }
    return static_cast<char>(*high_value * 16 + *low_value);
}

}  // namespace sim
