/*
 * Handles the engine's callbacks for cloud events and network status. An event first passes
 * accept_event, which compares its id with the current dialog under data_mtx_; voice-activity
 * events then drive the LED and the wake state, and a semantic result goes to the parser. A
 * network report matters only on CONNECTED, when the client id is stored and written to its file.
 */
#include "cloud_events.h"

#include <mutex>

#include "app_data.h"
#include "device_channels.h"
#include "event_log.h"
#include "kuv_logger.h"
#include "private_file.h"
#include "semantics.h"
#include "wakeup.h"

namespace kuv {
namespace {

auto logger() { return log::get("parlomat"); }

// Lets through only events of the dialog being waited for; a semantic result
// closes the dialog so that every later event of it is dropped.
bool accept_event(const char* id, int type)
{
    app_data& data = *global_data;
    {
        // Comparing the id and closing the dialog under one lock lets only one of two semantic
        // results for the same dialog through. The lock is released before the event is handled.
        const std::lock_guard<std::mutex> lock(data.data_mtx_);
        if (data.current_dialog_id_ == id) {
            if (type == MERVANI_SEMANTICS) {
                data.current_dialog_id_ = k_no_dialog;
            }
            return true;
        }
    }
    logger()->debug("tts playing canceled due to old ivw");
    return false;
}

void on_vad_event(const char* id, int rc)
{
    if (rc == EVENT_VAD_END) {
        log_info(id, "get EVENT_VAD_END", "");
        notify_service_ledctrl(OperateServiceLED::Op_LED_Mode, OperateServiceLED::LEDMode::LED_Thinking);
        set_unwk_state();
    } else if (rc == EVENT_VAD_BEGIN_TIMEOUT) {
        // A timeout before any speech ends the wake state too, but leaves the LED mode alone.
        set_unwk_state();
    }
}

}  // namespace

void net_event_cb(const char* id, int type, int rc, const char* msg)
{
    logger()->debug("{} dialog_Id={} type={} rc={} Msg={}", __func__, id, type, rc, msg);
    // Called once per event, because accepting a semantic result changes the current dialog.
    if (!accept_event(id, type)) {
        return;
    }
    if (type == MERVANI_VAD) {
        on_vad_event(id, rc);
    } else if (type == MERVANI_SEMANTICS) {
        log_info(id, "get MERVANI_SEMANTICS", "");
        semantics_parser(msg);
    }
}

void net_status_cb(networkStatusCode code, const char* msg)
{
    logger()->debug("{} code={} Msg={}", __func__, static_cast<int>(code), msg);
    if (code != CONNECTED) {
        return;
    }
    app_data& data = *global_data;
    const char* client_id = get_client_id();
    // A null id is kept as an empty string, and the file is rewritten with it as well.
    data.client_Id_ = client_id != nullptr ? client_id : "";
    write_file_replacing(k_client_id_file, data.client_Id_);
}

}  // namespace kuv
