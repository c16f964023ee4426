#include "keys.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app_data.h"
#include "device_channels.h"
#include "kuv_logger.h"
#include "kuv_sdk.h"
#include "playback.h"
#include "unique_fd.h"

namespace kuv {
namespace {

auto logger() { return log::get("parlomat"); }

// The kernel's input event on a 64-bit system: 16 bytes of time stamp, then
// type, code and value.
constexpr size_t k_input_event_size = 24;
constexpr std::uint16_t k_ev_key = 1;
constexpr std::int32_t k_key_released = 0;
constexpr std::uint16_t k_key_volume_down = 114;
constexpr std::uint16_t k_key_volume_up = 115;
constexpr std::uint16_t k_key_mic_mute = 248;
// A device that keeps failing (gone, end of file) is retried at this pace.
constexpr int k_retry_pause_ms = 500;

struct KeyEvent {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
};

const UniqueFd& stop_event()
{
    static const UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
    return fd;
}

// Waits for the device or the stop event; false once stop is requested.
bool wait_for_device(int keys_fd)
{
    pollfd fds[2] = {{keys_fd, POLLIN, 0}, {stop_event().get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return (fds[1].revents & POLLIN) == 0;
}

void pause_after_failure()
{
    pollfd stop{stop_event().get(), POLLIN, 0};
    ::poll(&stop, 1, k_retry_pause_ms);
}

KeyEvent decode(const unsigned char (&raw)[k_input_event_size])
{
    KeyEvent event{};
    std::memcpy(&event.type, raw + 16, sizeof event.type);
    std::memcpy(&event.code, raw + 18, sizeof event.code);
    std::memcpy(&event.value, raw + 20, sizeof event.value);
    return event;
}

const char* act_on_key(app_data& data, std::uint16_t code)
{
    switch (code) {
    case k_key_volume_up:
        adjustVolume(false);
        notify_service_mediaplayer(KuvPlayerOpration::Op_volume_up, "", "");
        return "volumeUp";
    case k_key_volume_down:
        adjustVolume(true);
        notify_service_mediaplayer(KuvPlayerOpration::Op_volume_down, "", "");
        return "volumeDown";
    case k_key_mic_mute:
        data.key_mute_ = !data.key_mute_;
        set_mute_mode(data.key_mute_ ? 1 : 0);
        return "micMute";
    default:
        return "unknown";
    }
}

}  // namespace

void key_work_thread(void* args)
{
    if (args == nullptr) {
        return;
    }
    app_data& data = *static_cast<app_data*>(args);
    bool failing = false;
    while (wait_for_device(data.keys_fd_)) {
        unsigned char raw[k_input_event_size];
        const ssize_t n = ::read(data.keys_fd_, raw, sizeof raw);
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
            if (!failing) {
                logger()->debug("{} key device failed: {}", __func__,
                                n == 0 ? "end of file" : std::strerror(errno));
                failing = true;
            }
            pause_after_failure();
            continue;
        }
        failing = false;
        if (n != static_cast<ssize_t>(k_input_event_size)) {
            continue;
        }
        const KeyEvent event = decode(raw);
        if (event.type != k_ev_key || event.value != k_key_released) {
            continue;
        }
        std::printf("%s %s\n", act_on_key(data, event.code), "Released");
        std::fflush(stdout);
    }
}

void stop_key_work_thread()
{
    const std::uint64_t one = 1;
    const ssize_t n = ::write(stop_event().get(), &one, sizeof one);
    (void)n;  // an eventfd write of 1 cannot fail short of overflow
}

}  // namespace kuv
