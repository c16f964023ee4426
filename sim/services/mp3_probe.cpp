#include "mp3_probe.h"

#include <mpg123.h>

#include <array>
#include <memory>
#include <mutex>

namespace sim {
namespace {

struct Mpg123Deleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};
using Mpg123Handle = std::unique_ptr<mpg123_handle, Mpg123Deleter>;

Mpg123Handle open_quiet_decoder(const std::string& path)
{
    // Required by libmpg123 before 1.27 and harmless after it.
    static std::once_flag library_initialised;
    std::call_once(library_initialised, [] { mpg123_init(); });

    int error = MPG123_OK;
    Mpg123Handle handle(mpg123_new(nullptr, &error));
    if (!handle)
        return nullptr;
    // Resyncing would let the decoder skip over junk looking for something
    // frame-like; a file that is not MP3 from its start should be refused.
    mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_NO_RESYNC, 0.0);
    if (mpg123_open(handle.get(), path.c_str()) != MPG123_OK)
        return nullptr;
    return handle;
}

}  // namespace

std::optional<DecodedMp3> decode_mp3_file(const std::string& path)
{
    Mpg123Handle handle = open_quiet_decoder(path);
    if (!handle)
        return std::nullopt;

    DecodedMp3 decoded;
    std::size_t bytes_per_frame = 0;
    std::array<unsigned char, 32768> pcm{};
    for (;;) {
        std::size_t produced = 0;
        const int status = mpg123_read(handle.get(), pcm.data(), pcm.size(), &produced);
        if (status == MPG123_NEW_FORMAT) {
            int encoding = 0;
            if (mpg123_getformat(handle.get(), &decoded.sample_rate, &decoded.channels, &encoding)
                != MPG123_OK)
                return std::nullopt;
            bytes_per_frame = static_cast<std::size_t>(decoded.channels)
                              * static_cast<std::size_t>(mpg123_encsize(encoding));
        } else if (status != MPG123_OK && status != MPG123_DONE) {
            return std::nullopt;
        }
        if (bytes_per_frame != 0)
            decoded.frames += produced / bytes_per_frame;
        if (status == MPG123_DONE)
            break;
    }
    if (decoded.frames == 0 || decoded.sample_rate <= 0)
        return std::nullopt;
    return decoded;
}

}  // namespace sim
