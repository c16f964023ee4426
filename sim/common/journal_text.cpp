/*
 * Supplies the time stamps and the escaping that keep one record on one journal line, and the
 * checks on a raw record: where it ends and whether a text is an int. Nothing is kept between
 * calls.
 */
#include "sim/common/journal_text.h"

#include <time.h>

#include <charconv>
#include <cstring>

namespace sim {

std::uint64_t monotonic_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so the product is computed in 64 bits whatever the width of
    // time_t.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string escape_journal_text(std::string_view bytes)
{
    static constexpr char k_hex_digits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(bytes.size());
    for (const char byte : bytes) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the range tests
        // below.
        const auto value = static_cast<unsigned char>(byte);
        if (byte == '\\') {
            escaped += "\\\\";
        } else if (byte == '\t') {
            escaped += "\\t";
        } else if (byte == '\n') {
            escaped += "\\n";
        } else if ((value >= 0x20 && value <= 0x7E) || value >= 0x80) {
            escaped += byte;
        } else {
            escaped += "\\x";
            // High half first: 0x1B gives 1 and 11, written as \x1b.
            escaped += k_hex_digits[value >> 4];
            escaped += k_hex_digits[value & 0x0F];
        }
    }
    return escaped;
}

// The view points into the segment; nothing is copied.
std::string_view record_in_segment(const char* segment, std::size_t size)
{
    const void* terminator = std::memchr(segment, 0, size);
    if (terminator == nullptr) {
        return {segment, size};
    }
    return {segment, static_cast<std::size_t>(static_cast<const char*>(terminator) - segment)};
}

bool is_decimal_int(std::string_view text)
{
    // The whole text must be the number: a digit prefix followed by junk is
    // not what "%d" prints.
    int value = 0;
    // An empty text or a lone "-" fails here, as does 2147483648, which is out of range.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace sim
