#include "sim/services/mp3_probe.h"

#include <mpg123.h>

#include <array>
#include <mutex>

namespace sim {

void Mpg123Deleter::operator()(mpg123_handle* handle) const
{
    mpg123_delete(handle);
}

Mpg123Handle new_quiet_decoder()
{
    // Required by libmpg123 before 1.27 and harmless after it.
    static std::once_flag library_initialised;
    std::call_once(library_initialised, [] { mpg123_init(); });

    int error = MPG123_OK;
    Mpg123Handle handle(mpg123_new(nullptr, &error));
    if (!handle) {
        return nullptr;
    }
    // Resyncing would let the decoder skip over junk looking for something
    // frame-like; a file that is not MP3 from its start should be refused.
    mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_NO_RESYNC, 0.0);
    return handle;
}

bool decode_all(mpg123_handle* decoder, const PcmSink& sink)
{
    PcmFormat format;
    std::array<unsigned char, 32768> pcm{};
    for (;;) {
        std::size_t produced = 0;
        const int status = mpg123_read(decoder, pcm.data(), pcm.size(), &produced);
        if (status == MPG123_NEW_FORMAT) {
            if (mpg123_getformat(decoder, &format.rate, &format.channels, &format.encoding) != MPG123_OK) {
                return false;
            }
        } else if (status != MPG123_OK && status != MPG123_DONE && status != MPG123_NEED_MORE) {
            return false;
        }
        if (produced != 0 && !sink(format, pcm.data(), produced)) {
            return false;
        }
        // A fed decoder needs more once it has decoded all it was given.
        if (status == MPG123_DONE || status == MPG123_NEED_MORE) {
            return true;
        }
    }
}

std::optional<DecodedMp3> decode_mp3_file(const std::string& path)
{
    Mpg123Handle handle = new_quiet_decoder();
    if (!handle || mpg123_open(handle.get(), path.c_str()) != MPG123_OK) {
        return std::nullopt;
    }

    DecodedMp3 decoded;
    const bool complete =
        decode_all(handle.get(), [&decoded](const PcmFormat& format, const unsigned char*, std::size_t bytes) {
            decoded.sample_rate = format.rate;
            decoded.channels = format.channels;
            const auto bytes_per_frame =
                static_cast<std::size_t>(format.channels) * static_cast<std::size_t>(mpg123_encsize(format.encoding));
            if (bytes_per_frame != 0) {
                decoded.frames += bytes / bytes_per_frame;
            }
            return true;
        });
    if (!complete || decoded.frames == 0 || decoded.sample_rate <= 0) {
        return std::nullopt;
    }
    return decoded;
}

}  // namespace sim
