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

// Replaced at once, which a daemon killed right after finds; durable once
// the flush thread has synced it: the key never waits for the flash.
void keep_mute(app_data& data, bool muted) REQUIRES(data.mute_ring_.change_mtx)
{
    if (data.settings_.remember_mute) {
        keep_number("remember_mute", mute_file(data), muted ? 1 : 0, Durability::later);
        data.mute_flush_.request();
    }
}

}  // namespace

bool read_kept_mute(app_data& data)
{
    if (!data.settings_.remember_mute) {
        return false;
    }
    const bool muted = read_kept_number(__func__, mute_file(data), 0, 1).value_or(0) == 1;
    {
        const MutexLocker change(data.mute_ring_.change_mtx);
        data.key_mute_ = muted;
    }
    data.mute_flush_.start("remember_mute", mute_file(data));
    return muted;
}

void restore_mute(app_data& data, bool muted)
{
    const MutexLocker change(data.mute_ring_.change_mtx);
    // A key pressed during start-up has told the engine what the key now
    // stands for, and kept it: the value read before is out of date.
    if (!muted || data.mute_ring_.told_engine) {
        return;
    }
    set_mute_mode(1);
    data.mute_ring_.told_engine = true;
    logger()->debug("{} the microphone stays muted, as the last run left it", __func__);
    show_mute(data, true);
}

void show_mute_after_start_up(app_data& data)
{
    const MutexLocker change(data.mute_ring_.change_mtx);
    if (data.mute_ring_.told_engine && data.key_mute_) {
        show_mute(data, true);
    }
}

bool toggle_mute(app_data& data)
{
    const MutexLocker change(data.mute_ring_.change_mtx);
    const bool muting = !data.key_mute_;
    // A mute is kept before the engine is told, an unmute after: a daemon
    // killed in between comes back muted, never unmuted.
    if (muting) {
        keep_mute(data, true);
    }
    if (!data.call_engine([muting] { set_mute_mode(muting ? 1 : 0); })) {
        return false;
    }
    data.key_mute_ = muting;
    data.mute_ring_.told_engine = true;
    if (!muting) {
        keep_mute(data, false);
    }
    show_mute(data, muting);
    return true;
}

}  // namespace kuv
