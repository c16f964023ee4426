// The daemon's entry point: start-up in a fixed order, an idle run loop, and
// shut-down in a fixed order when the run time is over or SIGTERM or SIGINT
// comes. All work happens on the engine's callback threads, the timer thread
// and the key thread.
#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "KuvTimer.h"
#include "kuv_sdk.h"
#include "parlomat/base/crash_handler.h"
#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/failure.h"
#include "parlomat/command_line.h"
#include "parlomat/devices/device_channels.h"
#include "parlomat/engine/cloud_events.h"
#include "parlomat/engine/wakeup.h"
#include "parlomat/files/settings.h"
#include "parlomat/files/state_files.h"
#include "parlomat/files/volume_memory.h"
#include "parlomat/keys/keys.h"
#include "parlomat/keys/microphone_mute.h"
#include "parlomat/speech/speech_cache.h"
#include "parlomat/speech/voice_server.h"
#include "parlomat/state/app_data.h"
#include "parlomat/supervision/supervision.h"
#include "parlomat/supervision/watchdog.h"
#include "posix/unique_fd.h"

namespace {

constexpr double k_wakeup_threshold = 0.45;
constexpr std::chrono::seconds k_settle_time{4};

sigset_t signal_set(std::initializer_list<int> numbers)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int number : numbers) {
        sigaddset(&signals, number);
    }
    return signals;
}

sigset_t stop_signals()
{
    return signal_set({SIGTERM, SIGINT});
}

// The stop signals, and signals that a device's tools or a mistaken kill may
// send, which would end the daemon without its shut-down.
sigset_t awaited_signals()
{
    return signal_set({SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2});
}

void unblock_stop_signals()
{
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// The fork handler: child processes (addr2line for a crash trace) would
// otherwise inherit the blocked signals and could not be stopped.
void unblock_awaited_signals()
{
    const sigset_t signals = awaited_signals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// Blocked before any thread exists, so that every thread inherits the mask
// and only the main thread takes them, with sigtimedwait: no handler runs.
void block_awaited_signals()
{
    const sigset_t signals = awaited_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pthread_atfork(nullptr, nullptr, unblock_awaited_signals);
}

// A reader that goes away (parlomat | head) makes a write fail with EPIPE
// instead of ending the daemon. SIGALRM is the engine's if it installs a
// handler, before main or later in init_system or start_service; until then
// a stray one is ignored rather than ending the daemon.
void ignore_pipe_and_alarm_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction alarm {};
    if (sigaction(SIGALRM, nullptr, &alarm) == 0 && alarm.sa_handler == SIG_DFL) {
        std::signal(SIGALRM, SIG_IGN);
    }
}

// The engine's result code as an exit status. The parent sees only its low
// byte, in which a failure such as 256 would read as success and the service
// manager would not restart the daemon.
int exit_status_of(int result)
{
    return result != 0 && (result & 0xff) == 0 ? 1 : result;
}

// Leaves without static destructors or atexit handlers: engine, timer or key
// threads may still be running and use the shared state.
[[noreturn]] void leave_now(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

void print_wake_words()
{
    const int count = get_key_word_list_size();
    std::printf("key word, num: %d\n", count);
    for (int i = 0; i < count; ++i) {
        std::printf("<%d, %s>\n", i, get_key_word_at(i));
    }
}

// The service manager's watchdog, fed by the main thread as it waits for
// signals. The main thread holds no lock and waits on nothing the other
// threads do, so it is still free to ping when they hang; it pings only
// when the watchdog's checks show that those threads move, never merely
// because time has passed. A ping from a side thread of its own would prove
// no more than that thread's life. A main thread that hangs pings no more
// either. It wakes only to ping, and when a thread seen busy could pass its
// bound: an idle speaker costs one wake-up a ping, and no other thread is
// woken for the watchdog.
struct WatchdogFeed {
    kuv::Watchdog watchdog;
    std::chrono::microseconds ping_period;
    std::chrono::steady_clock::time_point next_look;
    std::chrono::steady_clock::time_point next_ping;

    void feed_when_due(std::chrono::steady_clock::time_point now)
    {
        if (now < next_look) {
            return;
        }
        if (!watchdog.ping_due(now)) {
            // Stalled for good: the wait need not wake for the feed again.
            next_look = std::chrono::steady_clock::time_point::max();
            return;
        }
        if (now >= next_ping) {
            kuv::tell_watchdog_ping();
            next_ping = now + ping_period;
        }
        next_look = std::min(next_ping, watchdog.next_look().value_or(next_ping));
    }
};

timespec timespec_of(std::chrono::nanoseconds left)
{
    return {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
}

// Waits up to `limit`, for ever without one, for a stop signal: true when
// one came. A stray signal is logged and the wait goes on. With a feed the
// wait wakes when the feed asks to.
bool stop_signal_within(std::optional<std::chrono::seconds> limit, WatchdogFeed* feed)
{
    using clock = std::chrono::steady_clock;
    const sigset_t signals = awaited_signals();
    const auto deadline = limit ? clock::now() + *limit : clock::time_point::max();
    for (;;) {
        if (feed) {
            feed->feed_when_due(clock::now());
        }
        const auto wake = feed ? std::min(deadline, feed->next_look) : deadline;
        int signal = -1;
        std::chrono::nanoseconds left{0};
        if (wake == clock::time_point::max()) {
            signal = sigwaitinfo(&signals, nullptr);
        } else {
            // Once the time is up, one more look takes a signal that is
            // already pending.
            left = std::max(std::chrono::nanoseconds(0),
                            std::chrono::duration_cast<std::chrono::nanoseconds>(wake - clock::now()));
            const timespec wait = timespec_of(left);
            signal = sigtimedwait(&signals, nullptr, &wait);
        }
        if (signal == SIGTERM || signal == SIGINT) {
            kuv::logger()->debug("stopping on signal {}", signal);
            return true;
        }
        if (signal > 0) {
            kuv::logger()->debug("ignoring signal {}", signal);
            continue;
        }
        // EINTR is a handler of the engine's (SIGALRM) that ran on this
        // thread, not the end of the wait: only the last look's EAGAIN is.
        if (errno == EAGAIN && left.count() == 0 && wake == deadline) {
            return false;
        }
    }
}

// Pings only when the service manager asks for them.
std::optional<WatchdogFeed> watchdog_feed_for(kuv::app_data& data)
{
    const auto period = kuv::watchdog_ping_period();
    if (!period) {
        return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    return WatchdogFeed{kuv::Watchdog(data.data_mtx_.holds(), data.key_work_, data.timer_work_,
                                      data.timer_waits_for_session_, kuv::daemon_watchdog_bounds(*period)),
                        *period, now, now};
}

// Both debug loggers at the setting's level; the default, trace, is what
// they already have.
void set_log_levels(kuv::log::Level level)
{
    if (level == kuv::log::Level::trace) {
        return;
    }
    kuv::log::set_level(kuv::k_daemon_logger_name, level);
    kuv::log::set_level(kuv::k_speech_logger_name, level);
}

// Named for the journal and for a debugger: /proc/<pid>/task/*/comm.
void name_this_thread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

// libcurl's global state, once, before any thread exists. Without it every
// synthesis fails, and each one says so; the daemon still answers with its
// default prompts.
void init_curl()
{
    const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        kuv::logger()->debug("{} curl_global_init failed: {}", "main", curl_easy_strerror(code));
    }
}

// Start-up, before the kept state is read: a state folder that someone else
// could have written in holds nothing the daemon may trust, so neither
// setting keeps or reads anything in it.
void keep_state_only_in_own_directory(kuv::app_data& data)
{
    using namespace kuv;
    Settings& settings = data.settings_;
    if (!settings.remember_mute && !settings.remember_volume) {
        return;
    }
    const Failure problem = vet_state_dir(data.state_dir_);
    if (problem.failed()) {
        logger()->debug("{} {}: remember_mute and remember_volume keep and read nothing", __func__, problem.why());
        settings.remember_mute = false;
        settings.remember_volume = false;
    }
}

// Start-up, before any player record and before the key thread: with
// remember_volume, the kept volume becomes the current one and the writing
// thread starts. Without it, nothing.
void start_volume_memory(kuv::app_data& data)
{
    using namespace kuv;
    if (!data.settings_.remember_volume) {
        return;
    }
    const std::string path = data.state_dir_ + "/volume";
    const std::optional<int> kept = read_kept_number(__func__, path, k_min_kept_volume, k_max_kept_volume);
    if (kept) {
        data.current_volume_.store(*kept);
        logger()->debug("{} volume {} from {}", __func__, *kept, path);
    }
    data.volume_memory_.start(path, kept);
}

// Start-up, after the kept volume is in place and before any player record:
// a start volume above max_volume is brought down to it.
void cap_start_volume(kuv::app_data& data)
{
    const int volume = data.current_volume_.load();
    const int highest = data.settings_.max_volume;
    if (volume > highest) {
        data.current_volume_.store(highest);
        kuv::logger()->debug("{} volume {} brought down to max_volume {}", __func__, volume, highest);
    }
}

// The two services' pids and mailboxes as start-up finds them; a missing
// mailbox is said on standard output, and looked up again by the posts.
// No post can come yet: each channel's lock is taken only because the
// fields have that one guard, and never two at once.
void find_services(kuv::app_data& data)
{
    using namespace kuv;
    const int player_pid = getServicePid(k_mediaplayer_mailbox.service_name);
    const int ring_pid = getServicePid(k_ledctrl_mailbox.service_name);
    const int player_mailbox = init_shm_for_mediaplayer();
    if (player_mailbox < 0) {
        std::puts("failed to get shared memory id of mediaplayer");
    }
    const int ring_mailbox = init_shm_for_ledctrl();
    if (ring_mailbox < 0) {
        std::puts("failed to get shared memory id of LED");
    }
    {
        const MutexLocker lock(data.mediaplayer_.mtx);
        data.service_pid_mediaplayer_ = player_pid;
        data.shm_id_mediaplayer_ = player_mailbox;
    }
    const MutexLocker lock(data.ledctrl_.mtx);
    data.service_pid_ledctrl_ = ring_pid;
    data.shm_id_ledctrl_ = ring_mailbox;
}

// The key device, its descriptor also in keys_fd_. Without it the daemon
// ends: why the open failed (a missing node, no permission) is an
// integrator's first question.
kuv::UniqueFd open_key_device(kuv::app_data& data)
{
    kuv::UniqueFd device(open(data.keys_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!device.valid()) {
        const int error = errno;
        kuv::logger()->debug("{} open {} failed: {}", "main", data.keys_path_, kuv::errno_text(error));
        std::printf("Failed to open input device %s\n", kuv::k_input_dev_path);
        leave_now(-1);
    }
    data.keys_fd_ = device.get();
    return device;
}

// The timer thread and the key thread, started together once the key device
// is open; stopped and joined in that order at the end of shut-down.
class WorkerThreads {
public:
    explicit WorkerThreads(kuv::app_data& data)
        : data_(data),
          timer_([timer = data.tts_timer_] {
              kuv::ensure_thread_alternate_stack();
              name_this_thread("parlomat-timer");
              timer->run();
          }),
          keys_([&data] {
              name_this_thread("parlomat-keys");
              kuv::key_work_thread(&data);
          })
    {}
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { stop_and_join(); }

    void stop_and_join()
    {
        if (timer_.joinable()) {
            data_.tts_timer_->stop();
            timer_.join();
        }
        if (keys_.joinable()) {
            kuv::stop_key_work_thread(data_);
            keys_.join();
        }
    }

private:
    kuv::app_data& data_;
    std::thread timer_;
    std::thread keys_;
};

// The run: the settle, the start-up volume and the dimmed ring, then the run
// time (for ever without one), feeding the watchdog all along. A stop signal
// that came during start-up is taken at once: the settle and the run are
// skipped.
void run_until_stop(kuv::app_data& data, const kuv::CommandLine& line)
{
    using namespace kuv;
    std::optional<WatchdogFeed> watchdog = watchdog_feed_for(data);
    WatchdogFeed* const feed = watchdog ? &*watchdog : nullptr;
    if (!stop_signal_within(k_settle_time, feed)) {
        notify_service_mediaplayer(data, KuvPlayerOpration::Op_volume_up, "", "");
        notify_service_ledctrl(data, OperateServiceLED::Op_LED_Mode, OperateServiceLED::LEDMode::LED_All_dimmed);
        show_mute_after_start_up(data);
        stop_signal_within(idle_time(line), feed);
    }
}

// Shut-down in its fixed order, up to the worker threads' join; the result
// of stop_service.
int shut_down(kuv::app_data& data, WorkerThreads& workers)
{
    using namespace kuv;
    // From here a second stop signal has its default action and ends the
    // daemon at once. The manager stops watching once told of the stop.
    unblock_stop_signals();
    tell_stopping();
    tell_status("shutting down");
    data.end_dialogs();

    std::puts("before stop service");
    notify_service_ledctrl(data, OperateServiceLED::Op_LED_Mode, OperateServiceLED::LEDMode::LED_All_dimmed);
    const int stop_result = stop_service();
    if (stop_result != 0) {
        std::printf("Stop service failed: %d\n", stop_result);
    }
    std::puts("stop service");
    terminate_system();
    std::puts("terminate system");
    std::fflush(stdout);
    curl_global_cleanup();
    workers.stop_and_join();
    data.volume_memory_.stop();
    data.mute_flush_.stop();
    return stop_result;
}

}  // namespace

int main(int argc, char* argv[])
{
    using namespace kuv;
    block_awaited_signals();
    ignore_pipe_and_alarm_signals();
    const Failure crash_handler_missing = install_crash_handler();
    log::set_level(k_daemon_logger_name, log::Level::trace);
    if (crash_handler_missing.failed()) {
        logger()->debug("{} {}", "install_crash_handler", crash_handler_missing.why());
    }
    open_supervision();
    tell_status("starting");
    init_curl();
    global_data = std::make_shared<app_data>();
    app_data& data = *global_data;
    // What the daemon told the service manager of its state under the
    // session lock (record_status) is sent once the lock is released: a
    // manager that does not read must never keep the lock held.
    data.data_mtx_.set_after_release(send_recorded_status);
    // Before the voice server, which the speech cache's and the speech
    // cue's settings shape.
    data.settings_ = load_settings();
    data.voice_ser_ = std::make_shared<voiceServer>(
        open_speech_cache(k_speech_cache_dir, data.settings_.speech_cache_bytes, data.settings_.speech_cache_max_age),
        data.settings_.speech_down_cue ? std::optional<SpeechServiceHealth>(SpeechServiceHealth()) : std::nullopt);
    // Once the speech client has made its logger at trace.
    set_log_levels(data.settings_.log_level);

    const ParseResult parsed = parse_command_line(argc, argv);
    if (parsed.status == ParseStatus::usage) {
        std::printf("%s", usage_text(argv[0]).c_str());
        return 1;
    }
    if (parsed.status == ParseStatus::invalid) {
        std::fprintf(stderr, "%s: %s\n", argv[0], parsed.error.c_str());
        return 2;
    }
    const CommandLine& line = parsed.command_line;
    data.resource_path_ = line.resource_path;
    int id = line.id;
    keep_state_only_in_own_directory(data);
    start_volume_memory(data);
    cap_start_volume(data);
    const bool kept_mute = read_kept_mute(data);

    const int init_result =
        init_system(line.serial_num.c_str(), line.config_path.c_str(), nullptr, wakeup_cb, nullptr, nullptr, nullptr,
                    nullptr, net_event_cb, net_status_cb, nullptr, &id, &id, &id, k_wakeup_threshold);
    if (init_result != 0) {
        std::printf("failed init system, %d\n", init_result);
        leave_now(exit_status_of(init_result));
    }
    data.tts_file_path_ = k_tts_file_path;
    find_services(data);

    data.tts_timer_ = std::make_shared<KuvTimer>();
    // The key thread reads keys_fd_; this owner closes it once that thread
    // is joined.
    UniqueFd key_device = open_key_device(data);
    WorkerThreads workers(data);

    print_wake_words();
    notify_service_ledctrl(data, OperateServiceLED::Op_LED_Mode, OperateServiceLED::LEDMode::LED_Light_Blue_circle);
    const int start_result = start_service();
    if (start_result != 0) {
        std::printf("Start service failed: %d", start_result);
        leave_now(exit_status_of(start_result));
    }
    std::puts("start service!");
    std::fflush(stdout);
    restore_mute(data, kept_mute);
    tell_ready();
    tell_status("idle");
    run_until_stop(data, line);
    const int stop_result = shut_down(data, workers);
    key_device.reset();
    data.keys_fd_ = -1;
    return exit_status_of(stop_result);
}
