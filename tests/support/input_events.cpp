/*
 * Packs input events into 24-byte records, with type at byte 16, code at 18 and value at 20 in
 * host byte order, and joins several without gaps.
 */
#include "tests/support/input_events.h"

#include <cstring>

namespace kuv::test {

std::string encode(const InputEvent& event)
{
    std::string bytes(24, '\0');
    std::memcpy(&bytes[16], &event.type, sizeof event.type);
    std::memcpy(&bytes[18], &event.code, sizeof event.code);
    std::memcpy(&bytes[20], &event.value, sizeof event.value);
    return bytes;
}

std::string encode(const std::vector<InputEvent>& events)
{
    std::string bytes;
    for (const InputEvent& event : events) {
        bytes += encode(event);
    }
    return bytes;
}

}  // namespace kuv::test
