// Linux input events as a key device delivers them, for feeding the daemon's
// key thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kuv::test {

struct InputEvent {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
};

// The kernel's 24-byte layout on a 64-bit system; the time stamps stay zero.
std::string encode(const InputEvent& event);
std::string encode(const std::vector<InputEvent>& events);

}  // namespace kuv::test
