// Full decoding of an MP3 file with libmpg123, to tell real audio from a file
// that merely has the right name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct DecodedMp3 {
    long sample_rate = 0;
    int channels = 0;
    std::uint64_t frames = 0;  // samples per channel

    std::uint64_t duration_ms() const
    {
        return frames * 1000 / static_cast<std::uint64_t>(sample_rate);
    }
};

// Decodes the whole file; nothing when it cannot be opened, a frame fails to
// decode, or no audio came out of it.
std::optional<DecodedMp3> decode_mp3_file(const std::string& path);

}  // namespace sim
