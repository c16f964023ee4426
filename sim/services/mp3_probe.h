// MP3 decoding with libmpg123: a full decoding check, to tell real audio from
// a file that merely has the right name, and the decoding loop that the
// media player stand-in's sound output shares with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct mpg123_handle_struct;

namespace sim {

struct DecodedMp3 {
    long sample_rate = 0;
    int channels = 0;
    std::uint64_t frames = 0;  // samples per channel

    std::uint64_t duration_ms() const { return frames * 1000 / static_cast<std::uint64_t>(sample_rate); }
};

// Decodes the whole file; nothing when it cannot be opened, a frame fails to
// decode, or no audio came out of it.
std::optional<DecodedMp3> decode_mp3_file(const std::string& path);

struct Mpg123Deleter {
    void operator()(mpg123_handle_struct* handle) const;
};
using Mpg123Handle = std::unique_ptr<mpg123_handle_struct, Mpg123Deleter>;

// A decoder that prints nothing and refuses data that is not MP3 from its
// start; nothing when libmpg123 cannot make one.
Mpg123Handle new_quiet_decoder();

struct PcmFormat {
    long rate = 0;
    int channels = 0;
    int encoding = 0;  // libmpg123's encoding code
};

// Takes each block of decoded PCM; false stops the decoding.
using PcmSink = std::function<bool(const PcmFormat& format, const unsigned char* pcm, std::size_t bytes)>;

// Decodes everything the opened decoder holds (to the end of a file, or of
// what was fed to it). False when a frame failed to decode, the format could
// not be read, or the sink stopped it.
bool decode_all(mpg123_handle_struct* decoder, const PcmSink& sink);

}  // namespace sim
