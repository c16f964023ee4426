#include "parlomat/engine/cloud_events.h"

#include <cstdint>

#include "parlomat/base/crash_handler.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/event_log.h"
#include "parlomat/base/log_text.h"
#include "parlomat/devices/device_channels.h"
#include "parlomat/engine/offline_cue.h"
#include "parlomat/engine/wakeup.h"
#include "parlomat/files/private_file.h"
#include "parlomat/semantics/semantics.h"
#include "parlomat/state/app_data.h"
#include "parlomat/supervision/supervision.h"

namespace kuv {
namespace {

// Under the session lock, so that its thinking ring never follows shut-down's
// dimmed one. Whether the engine is to end its listening: that call waits
// until the lock is released.
bool on_vad_event(app_data& data, const char* id, int rc) REQUIRES(data.data_mtx_, session_role)
{
    if (rc == EVENT_VAD_END) {
        log_info(id, "get EVENT_VAD_END", "");
        notify_dialog_ring(data, OperateServiceLED::Op_LED_Mode, OperateServiceLED::LEDMode::LED_Thinking);
        record_status("thinking");
        return true;
    }
    return rc == EVENT_VAD_BEGIN_TIMEOUT;
}

}  // namespace

void net_event_cb(const char* id, int type, int rc, const char* msg)
{
    ensure_thread_alternate_stack();
    logger()->debug("{} dialog_Id={} type={} rc={} Msg={}", __func__, bounded_for_log(id), type, rc,
                    bounded_for_log(msg));
    app_data& data = *global_data;
    bool accepted = false;
    bool end_listening = false;
    std::uint64_t session = 0;
    {
        const SessionLock lock(data.data_mtx_);
        accepted = data.dialog_.accept_event(id, type == MERVANI_SEMANTICS);
        session = data.dialog_.session();
        end_listening = accepted && type == MERVANI_VAD && on_vad_event(data, id, rc);
    }
    if (!accepted) {
        logger()->debug("tts playing canceled due to old ivw");
        return;
    }
    if (end_listening) {
        end_engine_listening(data);
    }
    if (type == MERVANI_SEMANTICS) {
        log_info(id, "get MERVANI_SEMANTICS", "");
        // A newer wake-up may take the lock before the interpreter does; the
        // session number tells the interpreter that this answer is stale.
        semantics_parser(data, msg, session);
    }
}

void net_status_cb(networkStatusCode code, const char* msg)
{
    ensure_thread_alternate_stack();
    logger()->debug("{} code={} Msg={}", __func__, static_cast<int>(code), bounded_for_log(msg));
    app_data& data = *global_data;
    note_network_status(data, code);
    if (code != CONNECTED) {
        return;
    }
    const char* client_id = get_client_id();
    const MutexLocker lock(data.client_id_mtx_);
    data.client_Id_ = client_id != nullptr ? client_id : "";
    data.files_.publish_file(k_client_id_file, data.client_Id_);
}

}  // namespace kuv
