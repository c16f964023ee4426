/*
 * Defines the shared record and closes its two gates in order, dialogs first, then engine calls.
 */
#include "parlomat/state/app_data.h"

namespace kuv {

std::shared_ptr<app_data> global_data;

app_data::app_data()
    : wakeup_words{"/wakeup_1_ai.mp3", "/wakeup_1_enne.mp3", "/wakeup_1_wozai.mp3", "/wakeup_1_zaine.mp3"},
      default_tts{"/default_1.mp3", "/default_2.mp3", "/default_3.mp3", "/default_4.mp3"}
{}

bool app_data::call_engine(const std::function<void()>& call)
{
    return engine_calls_.make(call);
}

void app_data::end_dialogs()
{
    {
        const SessionLock lock(data_mtx_);
        dialog_.begin_shutdown();
    }
    // Waits with the session lock released, since a running call may call back into code that
    // takes it.
    engine_calls_.close_and_wait();
}

}  // namespace kuv
