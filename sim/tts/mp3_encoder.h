// MP3 encoding of mono 16-bit PCM with LAME.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A constant-bit-rate MP3 at the input's sample rate, led by a LAME info
// frame so that decoders can drop the encoder's delay and padding and give
// back exactly the input's length. Empty when LAME refuses the input.
std::string encode_mp3(const std::vector<std::int16_t>& samples, int sample_rate);

}  // namespace sim
