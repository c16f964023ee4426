#include "parlomat/keys/microphone_mute.h"

#include <optional>
#include <string>

#include "kuv_sdk.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/devices/device_channels.h"
#include "parlomat/files/state_files.h"
#include "parlomat/state/app_data.h"

namespace kuv {
namespace {

std::string mute_file(const app_data& data)
{
    return data.state_dir_ + "/mute";
}

void keep_mute(const app_data& data, bool muted)
{
    keep_number("remember_mute", mute_file(data), muted ? 1 : 0);
}

// Under the ring's lock, so that the ring shows the changes in their order.
void show(app_data& data, bool muted) REQUIRES(data.mute_ring_.mtx)
{
    if (data.settings_.show_mute) {
        notify_service_ledctrl(
            data, OperateServiceLED::Op_LED_Mode,
            muted ? OperateServiceLED::LEDMode::LED_Mic_off : OperateServiceLED::LEDMode::LED_MIC_recovery);
    }
}

}  // namespace

bool read_kept_mute(app_data& data)
{
    if (!data.settings_.remember_mute) {
        return false;
    }
    const bool muted = read_kept_number(__func__, mute_file(data), 0, 1).value_or(0) == 1;
    data.key_mute_ = muted;
    return muted;
}

void restore_mute(app_data& data, bool muted)
{
    if (!muted) {
        return;
    }
    set_mute_mode(1);
    logger()->debug("{} the microphone stays muted, as the last run left it", __func__);
    const MutexLocker lock(data.mute_ring_.mtx);
    data.mute_ring_.muted = true;
    show(data, true);
}

void show_mute_after_start_up(app_data& data)
{
    const MutexLocker lock(data.mute_ring_.mtx);
    if (data.mute_ring_.muted) {
        show(data, true);
    }
}

void before_mute_change(const app_data& data, bool muting)
{
    if (muting && data.settings_.remember_mute) {
        keep_mute(data, true);
    }
}

void after_mute_change(app_data& data, bool muted)
{
    if (!muted && data.settings_.remember_mute) {
        keep_mute(data, false);
    }
    const MutexLocker lock(data.mute_ring_.mtx);
    data.mute_ring_.muted = muted;
    show(data, muted);
}

}  // namespace kuv
