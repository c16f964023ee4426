// Text helpers for the stand-in services' journals: one line per record,
// fields separated by tabs, so every byte of a field is escaped. The golden
// journals of sim/common/golden show the format; the writer's test and both
// readers' (C++ and Python) use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// CLOCK_MONOTONIC in nanoseconds: the time stamp of every journal line, so
// stamps of different stand-ins and of the tests compare directly.
std::uint64_t monotonic_ns();

// Printable ASCII and bytes from 0x80 up stay as they are (UTF-8 remains
// readable); backslash, tab and line feed become \\, \t and \n; every other
// byte becomes \xNN with two lower-case hex digits.
std::string escape_journal_text(std::string_view bytes);

// The bytes of a mailbox up to its first zero byte, or all of them when the
// writer left no terminator inside the segment.
std::string_view record_in_segment(const char* segment, std::size_t size);

// A decimal number as the C formats "%d" print it: an optional minus sign and
// at least one digit, nothing else, within the range of int.
bool is_decimal_int(std::string_view text);

}  // namespace sim
