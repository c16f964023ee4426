// The semantic result interpreter on arbitrary cloud replies: whatever
// arrives, it must answer (or drop) without crashing and release the session
// lock. Run inside the device sandbox: it posts to unusable channels and
// writes the event log and speech file there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "KuvTimer.h"
#include "app_data.h"
#include "kuv_logger.h"
#include "semantics.h"
#include "voice_server.h"

namespace {

void set_up_once()
{
    static const bool ready = [] {
        kuv::log::set_level("parlomat", kuv::log::Level::off);
        kuv::global_data = std::make_shared<kuv::app_data>();
        kuv::app_data& data = *kuv::global_data;
        data.voice_ser_ = std::make_shared<kuv::voiceServer>();
        kuv::log::set_level("kuv_external_bidu", kuv::log::Level::off);
        data.tts_timer_ = std::make_shared<kuv::KuvTimer>();
        data.resource_path_ = "/res";
        data.tts_file_path_ = kuv::k_tts_file_path;
        data.shm_id_mediaplayer_ = -1;
        data.shm_id_ledctrl_ = -1;
        data.service_pid_mediaplayer_ = -1;
        data.service_pid_ledctrl_ = -1;
        return true;
    }();
    (void)ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    set_up_once();
    const std::string text(reinterpret_cast<const char*>(data), size);
    kuv::semantics_parser(text.c_str());
    // A lock left held would hang the next input; taking it here shows it.
    const std::lock_guard<std::mutex> released(kuv::global_data->data_mtx_);
    return 0;
}
