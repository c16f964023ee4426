// Text from outside the daemon (the engine, the cloud, the speech service) as
// it goes into a log line: bounded, so that no line grows with what a peer
// sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kuv {

// Longer than any dialog id, spoken answer or request URL of a real dialog.
constexpr std::size_t k_max_logged_text = 4096;

// The text when it fits; otherwise its first bytes, cut at a character
// boundary, and the size of the whole.
std::string bounded_for_log(std::string_view text);
// The same for a C string from a peer, which may also be a null pointer.
std::string bounded_for_log(const char* text);
// The text with every control character (below 0x20, and DEL) replaced by
// '?': a tab or a line end from a peer would otherwise start a field or a
// line of its own in a line-based record.
std::string without_control_characters(std::string text);

}  // namespace kuv
