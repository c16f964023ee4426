/*
 * Counts engine calls in progress under the session lock, so that shutdown can refuse new ones and
 * wait for the rest.
 */
#include "parlomat/app_data.h"

namespace kuv {

std::shared_ptr<app_data> global_data;

app_data::app_data()
    : wakeup_words{"/wakeup_1_ai.mp3", "/wakeup_1_enne.mp3", "/wakeup_1_wozai.mp3", "/wakeup_1_zaine.mp3"},
      default_tts{"/default_1.mp3", "/default_2.mp3", "/default_3.mp3", "/default_4.mp3"}
{}

bool app_data::call_engine(const std::function<void()>& call)
{
    {
        const std::lock_guard<SessionMutex> lock(data_mtx_);
        if (shutting_down_) {
            return false;
        }
        ++engine_calls_;
    }
    // Runs without data_mtx_ held by this function; the count alone holds up end_dialogs, which
    // must therefore not be called from inside `call`.
    call();
    const std::lock_guard<SessionMutex> lock(data_mtx_);
    --engine_calls_;
    engine_calls_ended_.notify_all();
    return true;
}

void app_data::end_dialogs()
{
    std::unique_lock<SessionMutex> lock(data_mtx_);
    shutting_down_ = true;
    engine_calls_ended_.wait(lock, [this] { return engine_calls_ == 0; });
}

}  // namespace kuv
