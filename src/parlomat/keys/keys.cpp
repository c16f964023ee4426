#include "parlomat/keys/keys.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "parlomat/base/crash_handler.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/failure.h"
#include "parlomat/base/progress_check.h"
#include "parlomat/devices/device_channels.h"
#include "parlomat/devices/playback.h"
#include "parlomat/keys/microphone_mute.h"
#include "parlomat/state/app_data.h"
#include "posix/unique_fd.h"

namespace kuv {
namespace {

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

int stop_wait_ms(KeyThreadStop& stop)
{
    return stop.event() >= 0 ? -1 : k_retry_pause_ms;
}

// After end of file or an error the descriptor may belong to a device node
// that is gone: the path is opened again, so a device that comes back works.
// Not blocking, so that opening a FIFO with no writer returns at once.
void reopen_device(const app_data& data, UniqueFd& reopened, int& device)
{
    UniqueFd fresh(::open(data.keys_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fresh.valid()) {
        reopened = std::move(fresh);
        device = reopened.get();
    }
}

KeyEvent decode(const unsigned char (&raw)[k_input_event_size])
{
    KeyEvent event{};
    std::memcpy(&event.type, raw + 16, sizeof event.type);
    std::memcpy(&event.code, raw + 18, sizeof event.code);
    std::memcpy(&event.value, raw + 20, sizeof event.value);
    return event;
}

const char* act_on_key(app_data& data, std::uint16_t code) EXCLUDES(session_role)
{
    switch (code) {
        case k_key_volume_up:
            adjustVolume(data, false);
            notify_service_mediaplayer(data, KuvPlayerOpration::Op_volume_up, "", "");
            return "volumeUp";
        case k_key_volume_down:
            adjustVolume(data, true);
            notify_service_mediaplayer(data, KuvPlayerOpration::Op_volume_down, "", "");
            return "volumeDown";
        case k_key_mic_mute:
            // Once shut-down has begun the engine is being stopped, and
            // the mute state stays as the engine last heard it.
            if (!toggle_mute(data)) {
                logger()->debug("{} shut-down has begun: the microphone is left as it is", __func__);
            }
            return "micMute";
        default:
            return "unknown";
    }
}

struct KeyDevice {
    int fd;
    UniqueFd reopened;
    bool failing;
    KeyThreadStop& stop;
};

void pause_after_failure(KeyThreadStop& stop)
{
    pollfd event{stop.event(), POLLIN, 0};
    ::poll(&event, 1, k_retry_pause_ms);
}

// One line for a stretch of failures, which ends with the next good read; the
// thread goes on at the retry pace, so a failure that lasts never spins it.
void after_failure(KeyDevice& device, const char* what, const std::string& why)
{
    if (!device.failing) {
        logger()->debug("{} key device {}: {}", "key_work_thread", what, why);
        device.failing = true;
    }
    pause_after_failure(device.stop);
}

// Waits for the device or the stop; false once stop is requested.
bool wait_for_device(KeyDevice& device)
{
    KeyThreadStop& stop = device.stop;
    pollfd fds[2] = {{device.fd, POLLIN, 0}, {stop.event(), POLLIN, 0}};
    while (!stop.requested()) {
        const int ready = ::poll(fds, 2, stop_wait_ms(stop));
        if (ready > 0) {
            return (fds[1].revents & POLLIN) == 0 && !stop.requested();
        }
        if (ready < 0 && errno != EINTR) {
            after_failure(device, "wait failed", errno_text(errno));
        }
    }
    return false;
}

// Reads and acts on the one event the device has ready.
void take_one_event(app_data& data, KeyDevice& device)
{
    unsigned char raw[k_input_event_size];
    const ssize_t n = ::read(device.fd, raw, sizeof raw);
    if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
        after_failure(device, "failed", n == 0 ? "end of file" : errno_text(errno));
        reopen_device(data, device.reopened, device.fd);
        return;
    }
    device.failing = false;
    if (n != static_cast<ssize_t>(k_input_event_size)) {
        return;
    }
    const KeyEvent event = decode(raw);
    if (event.type != k_ev_key || event.value != k_key_released) {
        return;
    }
    std::printf("%s %s\n", act_on_key(data, event.code), "Released");
    std::fflush(stdout);
}

}  // namespace

void key_work_thread(void* args)
{
    if (args == nullptr) {
        return;
    }
    ensure_thread_alternate_stack();
    app_data& data = *static_cast<app_data*>(args);
    // The start-up descriptor stays shut-down's to close; one opened here is
    // the thread's own.
    KeyDevice device{data.keys_fd_, {}, false, data.key_stop_};
    while (wait_for_device(device)) {
        const BusyStretch acting(data.key_work_);
        take_one_event(data, device);
    }
}

void stop_key_work_thread(app_data& data)
{
    data.key_stop_.request();
}

}  // namespace kuv
