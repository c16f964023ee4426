#include "sim/tts/mp3_encoder.h"

#include <lame/lame.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace sim {
namespace {

struct LameDeleter {
    void operator()(lame_global_flags* flags) const { lame_close(flags); }
};
using LameEncoder = std::unique_ptr<lame_global_flags, LameDeleter>;

// At 32 kbps a 16 kHz frame is too small to carry the info tag that makes
// decoded lengths exact; 64 kbps leaves room for it at 16 kHz and above.
constexpr int k_bit_rate_kbps = 64;
// LAME's worst case for encoding is 1.25 bytes per sample plus 7200, and
// the flush needs 7200 more.
constexpr std::size_t k_flush_bytes = 7200;

LameEncoder open_encoder(int sample_rate)
{
    LameEncoder encoder(lame_init());
    if (!encoder) {
        return nullptr;
    }
    lame_set_num_channels(encoder.get(), 1);
    lame_set_in_samplerate(encoder.get(), sample_rate);
    lame_set_out_samplerate(encoder.get(), sample_rate);
    lame_set_mode(encoder.get(), MONO);
    lame_set_brate(encoder.get(), k_bit_rate_kbps);
    lame_set_bWriteVbrTag(encoder.get(), 1);
    if (lame_init_params(encoder.get()) < 0) {
        return nullptr;
    }
    return encoder;
}

// LAME reserves the first frame of the stream for its info tag and can only
// fill it in once everything is encoded.
void write_info_frame(lame_global_flags* encoder, std::string& mp3)
{
    std::array<unsigned char, 2880> frame{};
    const std::size_t size = lame_get_lametag_frame(encoder, frame.data(), frame.size());
    if (size == 0 || size > frame.size() || size > mp3.size()) {
        return;
    }
    std::copy_n(frame.begin(), size, mp3.begin());
}

}  // namespace

std::string encode_mp3(const std::vector<std::int16_t>& samples, int sample_rate)
{
    if (samples.size() > INT_MAX / 2) {
        return {};
    }
    LameEncoder encoder = open_encoder(sample_rate);
    if (!encoder) {
        return {};
    }

    std::string mp3(samples.size() + samples.size() / 4 + 2 * k_flush_bytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(mp3.data());
    const int encoded = lame_encode_buffer(encoder.get(), samples.data(), nullptr, static_cast<int>(samples.size()),
                                           out, static_cast<int>(mp3.size()));
    if (encoded < 0) {
        return {};
    }
    const auto used = static_cast<std::size_t>(encoded);
    const int flushed = lame_encode_flush(encoder.get(), out + used, static_cast<int>(mp3.size() - used));
    if (flushed < 0) {
        return {};
    }
    mp3.resize(used + static_cast<std::size_t>(flushed));
    write_info_frame(encoder.get(), mp3);
    return mp3;
}

}  // namespace sim
