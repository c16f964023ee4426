// The least a wake-up can cost: a stand-in daemon for the wake-up latency
// benchmark that answers the engine's wake-up with nothing but the calls a
// wake-up must make (the event-log lines opened and closed each time, the
// debug lines flushed one by one, a fresh random device, the session timer's
// cancel and re-arm with the old session's handler line on the timer thread,
// and the two mailbox posts attached and detached around their records, each
// announced by its signal). It keeps no guard of the daemon's: no peer check,
// no session numbers, no bounds on what the engine hands over.
//
// Its first act is the LED post the daemon makes first, so it also gives the
// floor of exec to the first LED record.
//
//   wakeup_floor CONFIG_DIR RESOURCE_DIR SERIAL [RUN_TIME]
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "KuvTimer.h"
#include "kuv_sdk.h"
#include "mailbox/mailbox_channels.h"
#include "mailbox/records.h"
#include "parlomat/base/event_log.h"
#include "parlomat/state/app_data.h"
#include "posix/shm_attachment.h"
#include "posix/unique_fd.h"

namespace {

struct Mailbox {
    const char* poster;
    int shm_id;
    int pid;
    size_t clear_length;
    int signal;
    const char* signal_name;
};

// "[time] [name] [level] text", written and flushed at once, as the daemon's
// logger writes its lines.
void debug_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_line(const char* format, ...)
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char text[2400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("[%s.%03ld] [parlomat] [debug] %s\n", stamp, static_cast<long>(now.tv_usec / 1000), text);
    std::fflush(stdout);
}

// One open, one write and one close, the file opened for appending each time.
void event_line(const char* dialog, const char* type, const char* append)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char line[1024];
    const int length =
        std::snprintf(line, sizeof line, "%lld\t%s\t%s\t%s\n", static_cast<long long>(ms), type, dialog, append);
    const kuv::UniqueFd file(::open(kuv::k_log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (file.valid() && length > 0) {
        const ssize_t written = ::write(file.get(), line, std::min(static_cast<size_t>(length), sizeof line - 1));
        (void)written;
    }
}

int random_index(int max)
{
    std::random_device device;
    std::mt19937 engine(device());
    return std::uniform_int_distribution<int>(0, max)(engine);
}

Mailbox find_mailbox(const char* poster, const kuv::MailboxChannel& channel)
{
    const int id = ::shmget(::ftok(channel.key_path, channel.project_id), 0, IPC_CREAT | 0600);
    shmid_ds status{};
    const int pid = id >= 0 && ::shmctl(id, IPC_STAT, &status) == 0 ? status.shm_cpid : -1;
    return {poster, id, pid, channel.size, channel.signal, channel.signal_name};
}

void post(const Mailbox& mailbox, const std::string& record)
{
    if (::shmctl(mailbox.shm_id, SHM_LOCK, nullptr) < 0) {
        debug_line("%s lock shared mem failed", mailbox.poster);
        return;
    }
    {
        const kuv::ShmAttachment segment(mailbox.shm_id);
        if (segment.attached()) {
            std::memset(segment.data(), 0, mailbox.clear_length);
            std::memcpy(segment.data(), record.data(), record.size());
            debug_line("%s sending data: %s", mailbox.poster, segment.data());
        }
    }
    if (::shmctl(mailbox.shm_id, SHM_UNLOCK, nullptr) < 0) {
        debug_line("%s unlock shared mem failed", mailbox.poster);
    }
    union sigval value {};
    const bool sent = ::sigqueue(mailbox.pid, mailbox.signal, value) == 0;
    debug_line("%s sent %s%s", mailbox.poster, mailbox.signal_name, sent ? "" : " error");
}

struct Floor {
    Mailbox led;
    Mailbox player;
    std::string resources;
    kuv::KuvTimer timer;
    std::mutex session_mtx;
};

Floor* floor_state = nullptr;

void session_timeout(const boost::system::error_code& error)
{
    debug_line("%s enter", "wakeup_timeout_cb");
    if (error == boost::asio::error::operation_aborted) {
        debug_line("timer cancelled!");
    }
}

int wakeup(void* /*usr_data*/, const char* dialog_id, const char* key_word, float /*score*/, int /*result*/,
           float angle, int /*usr_set*/)
{
    static const char* const k_prompts[] = {"/wakeup_1_ai.mp3", "/wakeup_1_enne.mp3", "/wakeup_1_wozai.mp3",
                                            "/wakeup_1_zaine.mp3"};
    Floor& floor = *floor_state;
    debug_line("%s dialog_Id=%s key word=%s angle=%g", __func__, dialog_id, key_word, static_cast<double>(angle));
    if (*dialog_id == '\0') {
        return 0;
    }
    event_line(dialog_id, "wakeup", "Enter wakup_cb");
    const std::lock_guard<std::mutex> lock(floor.session_mtx);
    floor.timer.cancelTimer();
    const std::string tts_param = floor.resources + k_prompts[random_index(3)];
    debug_line("%s before notify service, tts_param=%s", __func__, tts_param.c_str());
    event_line(dialog_id, "wakeup", "before notify led");
    post(floor.led, "2 " + std::to_string(static_cast<int>(angle)) + "\n");
    event_line(dialog_id, "wakeup", "afer notify led and before notify player");
    post(floor.player, "0 " + tts_param + "  " + std::to_string(kuv::k_start_volume) + " ");
    event_line(dialog_id, "wakeup", "afer notify player");
    floor.timer.startTimer(kuv::k_time_out_for_session, session_timeout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: wakeup_floor CONFIG_DIR RESOURCE_DIR SERIAL [RUN_TIME]\n");
        return 2;
    }
    Floor floor{find_mailbox("notify_service_ledctrl", kuv::k_ledctrl_mailbox),
                find_mailbox("notify_service_mediaplayer", kuv::k_mediaplayer_mailbox),
                argv[2],
                {},
                {}};
    floor_state = &floor;
    post(floor.led, "0 " + std::to_string(kuv::OperateServiceLED::LEDMode::LED_Light_Blue_circle) + "\n");

    const int rc = init_system(argv[3], argv[1], nullptr, wakeup, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, 0.0);
    if (rc != 0) {
        return rc;
    }
    std::thread timer_thread([&floor] { floor.timer.run(); });
    start_service();
    if (argc > 4) {
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[4])));
    } else {
        ::pause();
    }
    stop_service();
    terminate_system();
    floor.timer.stop();
    timer_thread.join();
    return 0;
}
