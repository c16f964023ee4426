// A stand-in for the voice engine library. It reads its configuration
// directory, plays a scenario of timed callbacks after start_service, takes
// the same lines live from a named pipe, and journals every call made into it
// and every callback it delivers, with CLOCK_MONOTONIC time stamps. A second
// pipe, played by a thread of its own, delivers callbacks while one of the
// first pipe's is still running (a wake-up while an answer is made).
//
// While set_mute_mode(1) holds, a muted microphone hears no wake word: a
// wake-up line is dropped, journalled as the callback "wakeup_unheard" in
// place of "wakeup", since the tools that follow a scenario count one
// callback line for every line played. Cloud events and network status
// still arrive.
//
// A network status line moves the engine's cloud connection as the daemon
// reads the codes: RECONNECTING, CLOSED and SHUTDOWN take it down,
// CONNECTED and RECOVERED bring it back, the others leave it. While it is
// down the cloud's results (recognised text, partial or final, and the
// semantic result) never come: such an event line is journalled as the
// callback "net_event_undelivered" and calls nothing back. Voice activity
// and errors are the engine's own and still arrive.
//
// Six files of the configuration directory give it behaviours that the
// interface allows a device's engine and that a caller must survive:
// "start_service.delay_ms", "stop_service.delay_ms" and
// "set_unwakeup_status.delay_ms" make these calls take that long (the last
// one as a hang in the engine keeps its caller, or less once stop_service
// is called), and start_service waits on while "start_service.hold" exists;
// "sigalrm_handler" holding 1 has init_system install a SIGALRM handler,
// which counts the alarms for the journal line of stop_service; and
// "set_unwakeup_status.mode" says how set_unwakeup_status treats its caller:
//   report_error   it reports an error (MERVANI_ERROR for the dialog of the
//                  last wake-up) from inside the call, on the calling thread;
//   callback_lock  every callback is delivered under the engine's own lock,
//                  which the call takes too. Called from outside a callback,
//                  it first has that error reported on a thread of its own
//                  and takes the lock once the report holds it: the worst
//                  interleaving for a caller that holds a lock its callbacks
//                  need, every time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kuv_sdk.h"
#include "posix/unique_fd.h"
#include "sim/common/journal_text.h"
#include "sim/engine/scenario.h"

namespace {

const std::vector<std::string> k_default_wake_words = {"小酷小酷", "hello kuv", "你好小酷"};
constexpr const char* k_default_client_id = "sim-client-0001";
constexpr int k_unwakeup_error_rc = 10;

enum class UnwakeupMode { plain, report_error, callback_lock };

struct Engine {
    std::mutex journal_mtx;
    std::string config_dir;
    std::vector<std::string> wake_words = k_default_wake_words;
    // Every client identifier the engine has had, the current one last:
    // get_client_id hands out pointers into it, which stay valid when a
    // scenario line changes the identifier.
    std::mutex client_id_mtx;
    std::deque<std::string> client_ids{k_default_client_id};
    kuv_wakeup_cb wakeup = nullptr;
    kuv_net_event_cb net_event = nullptr;
    kuv_net_status_cb net_status = nullptr;
    // Set by set_mute_mode on the caller's thread, read by the scenario and
    // pipe threads when a wake-up is due.
    std::atomic<bool> muted{false};
    // Set and read by the scenario and pipe threads as status and event
    // lines are played.
    std::atomic<bool> cloud_up{true};
    UnwakeupMode unwakeup_mode = UnwakeupMode::plain;
    int unwakeup_delay_ms = 0;
    // Held while a callback is delivered, in the callback_lock mode.
    std::recursive_mutex callback_mtx;
    std::mutex last_dialog_mtx;
    std::string last_dialog;  // of the last wake-up delivered
    // Readable once stop_service is called: wakes every thread.
    kuv::UniqueFd stop_fd;
    std::thread scenario_thread;
    std::thread pipe_thread;
    std::thread second_pipe_thread;
};

Engine& engine()
{
    static Engine instance;
    return instance;
}

std::string path_in_config(const std::string& name)
{
    return engine().config_dir + "/" + name;
}

void journal(std::uint64_t stamp, const std::string& kind, const std::string& name,
             const std::vector<std::string>& fields)
{
    Engine& e = engine();
    if (e.config_dir.empty()) {
        return;
    }
    std::string line = std::to_string(stamp) + "\t" + kind + "\t" + name;
    for (const auto& field : fields) {
        line += "\t" + sim::escape_journal_text(field);
    }
    line += "\n";
    const std::lock_guard<std::mutex> lock(e.journal_mtx);
    const kuv::UniqueFd file(
        open(path_in_config("engine.journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (file.valid()) {
        // One write, so that a reader never sees half a line.
        const ssize_t n = write(file.get(), line.data(), line.size());
        (void)n;
    }
}

void journal_call(const std::string& name, const std::vector<std::string>& fields = {})
{
    journal(sim::monotonic_ns(), "call", name, fields);
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

void set_client_id(const std::string& id)
{
    Engine& e = engine();
    const std::lock_guard<std::mutex> lock(e.client_id_mtx);
    e.client_ids.push_back(id);
}

// The first line of a configuration file as a number; 0 without one.
int configured_number(const std::string& file)
{
    const auto lines = read_lines(path_in_config(file));
    return lines.empty() ? 0 : std::atoi(lines.front().c_str());
}

int configured_result(const std::string& name)
{
    return configured_number(name + ".rc");
}

UnwakeupMode configured_unwakeup_mode()
{
    const auto lines = read_lines(path_in_config("set_unwakeup_status.mode"));
    const std::string mode = lines.empty() ? "" : lines.front();
    if (mode == "report_error") {
        return UnwakeupMode::report_error;
    }
    if (mode == "callback_lock") {
        return UnwakeupMode::callback_lock;
    }
    if (!mode.empty()) {
        journal_call("bad_option", {"set_unwakeup_status.mode=" + mode});
    }
    return UnwakeupMode::plain;
}

volatile sig_atomic_t alarms_caught = 0;
bool counts_alarms = false;

void count_alarm(int)
{
    alarms_caught = alarms_caught + 1;
}

void install_alarm_counter()
{
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    counts_alarms = sigaction(SIGALRM, &action, nullptr) == 0;
}

// How many callbacks the calling thread is inside.
thread_local int callback_depth = 0;

// Held for the length of a callback in the callback_lock mode.
class CallbackScope {
public:
    CallbackScope() : lock_(engine().callback_mtx, std::defer_lock)
    {
        if (engine().unwakeup_mode == UnwakeupMode::callback_lock) {
            lock_.lock();
        }
        ++callback_depth;
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    ~CallbackScope() { --callback_depth; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// What the connection is after a status code; unchanged for codes that say
// nothing of it.
bool cloud_up_after(int code, bool was_up)
{
    switch (code) {
        case RECONNECTING:
        case CLOSED:
        case SHUTDOWN:
            return false;
        case CONNECTED:
        case RECOVERED:
            return true;
        default:
            return was_up;
    }
}

bool comes_from_cloud(int event_type)
{
    return event_type == MERVANI_FINAL_RESULT || event_type == MERVANI_TEMP_RESULT || event_type == MERVANI_SEMANTICS;
}

void deliver(const simengine::Action& action)
{
    Engine& e = engine();
    const CallbackScope scope;
    const std::uint64_t stamp = sim::monotonic_ns();
    switch (action.kind) {
        case simengine::Action::Kind::wakeup:
            if (e.muted.load()) {
                journal(stamp, "callback", "wakeup_unheard",
                        {"dialog_id=" + action.dialog_id, "key_word=" + action.key_word, "angle=" + action.angle_text,
                         "reason=microphone muted"});
                break;
            }
            journal(stamp, "callback", "wakeup",
                    {"dialog_id=" + action.dialog_id, "key_word=" + action.key_word, "angle=" + action.angle_text});
            {
                const std::lock_guard<std::mutex> lock(e.last_dialog_mtx);
                e.last_dialog = action.dialog_id;
            }
            if (e.wakeup != nullptr) {
                e.wakeup(nullptr, action.dialog_id.c_str(), action.key_word.c_str(), 0.9F, 0, action.angle, 0);
            }
            break;
        case simengine::Action::Kind::event: {
            const bool lost = comes_from_cloud(action.type) && !e.cloud_up.load();
            std::vector<std::string> fields = {"id=" + action.dialog_id, "type=" + std::to_string(action.type),
                                               "rc=" + std::to_string(action.rc), "msg=" + action.msg};
            if (lost) {
                fields.emplace_back("reason=cloud connection down");
                journal(stamp, "callback", "net_event_undelivered", fields);
                break;
            }
            journal(stamp, "callback", "net_event", fields);
            if (e.net_event != nullptr) {
                e.net_event(action.dialog_id.c_str(), action.type, action.rc, action.msg.c_str());
            }
            break;
        }
        case simengine::Action::Kind::status:
            e.cloud_up.store(cloud_up_after(action.code, e.cloud_up.load()));
            journal(stamp, "callback", "net_status", {"code=" + std::to_string(action.code), "msg=" + action.msg});
            if (e.net_status != nullptr) {
                e.net_status(static_cast<networkStatusCode>(action.code), action.msg.c_str());
            }
            break;
        case simengine::Action::Kind::client_id:
            set_client_id(action.msg);
            break;
    }
}

simengine::Action unwakeup_error()
{
    Engine& e = engine();
    simengine::Action report;
    report.kind = simengine::Action::Kind::event;
    {
        const std::lock_guard<std::mutex> lock(e.last_dialog_mtx);
        report.dialog_id = e.last_dialog;
    }
    report.type = MERVANI_ERROR;
    report.rc = k_unwakeup_error_rc;
    report.msg = "set_unwakeup_status failed";
    return report;
}

// The error is reported under the engine's lock on a thread of its own; the
// caller takes the lock once the report holds it.
void report_unwakeup_error_then_lock()
{
    Engine& e = engine();
    std::promise<void> report_holds_lock;
    std::thread reporter([&e, &report_holds_lock] {
        const std::lock_guard<std::recursive_mutex> lock(e.callback_mtx);
        report_holds_lock.set_value();
        deliver(unwakeup_error());
    });
    report_holds_lock.get_future().wait();
    {
        const std::lock_guard<std::recursive_mutex> lock(e.callback_mtx);
    }
    reporter.join();
}

// Waits up to `ms`, or less when stop_service is called. False on stop.
bool wait_or_stop(int ms)
{
    pollfd stop{engine().stop_fd.get(), POLLIN, 0};
    return poll(&stop, 1, ms) == 0;
}

// One scenario or pipe line: wait its delay, then call back. Unusable lines
// are journalled and skipped so a typo never stops a run; one still takes
// its delay, so that the lines after it keep their moments (a wake-up never
// moves into the daemon's start-up).
bool play_line(const std::string& line)
{
    simengine::Action action;
    std::string error;
    if (!simengine::parse_line(line, action, error)) {
        if (error.empty()) {
            return true;
        }
        if (!wait_or_stop(action.delay_ms)) {
            return false;
        }
        journal_call("bad_line", {"line=" + line, "error=" + error});
        return true;
    }
    if (!wait_or_stop(action.delay_ms)) {
        return false;
    }
    deliver(action);
    return true;
}

void play_scenario()
{
    for (const auto& line : read_lines(path_in_config("scenario"))) {
        if (!play_line(line)) {
            return;
        }
    }
}

void serve_pipe(const std::string& name)
{
    // Opened for reading and writing so that it never reports end of file
    // when a writer goes away.
    const kuv::UniqueFd pipe(open(path_in_config(name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!pipe.valid()) {
        return;
    }
    std::string pending;
    while (true) {
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {engine().stop_fd.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = read(pipe.get(), buffer, sizeof buffer);
        if (n <= 0) {
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        bool running = true;
        while (running && (end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            running = play_line(line);
        }
        if (!running) {
            break;
        }
    }
}

}  // namespace

extern "C" {

int init_system(const char* serial_num, const char* config_path, void* reserved_audio, kuv_wakeup_cb wakeup_cb,
                void* reserved_cb1, void* reserved_cb2, void* reserved_cb3, void* reserved_cb4,
                kuv_net_event_cb net_event_cb, kuv_net_status_cb net_status_cb, void* reserved_cb5,
                int* usr_data_wakeup, int* usr_data_event, int* usr_data_status, double wakeup_threshold)
{
    Engine& e = engine();
    e.config_dir = config_path != nullptr ? config_path : "";
    e.wakeup = wakeup_cb;
    e.net_event = net_event_cb;
    e.net_status = net_status_cb;
    e.muted.store(false);
    e.cloud_up.store(true);
    const bool reserved_null = reserved_audio == nullptr && reserved_cb1 == nullptr && reserved_cb2 == nullptr &&
                               reserved_cb3 == nullptr && reserved_cb4 == nullptr && reserved_cb5 == nullptr;
    const auto context = [](const int* p) { return p != nullptr ? std::to_string(*p) : std::string("null"); };
    std::ostringstream threshold;
    threshold << wakeup_threshold;
    journal_call("init_system", {"serial_num=" + std::string(serial_num != nullptr ? serial_num : "(null)"),
                                 "config_path=" + e.config_dir, "reserved_null=" + std::to_string(reserved_null),
                                 "callbacks=" + std::to_string(wakeup_cb != nullptr) +
                                     std::to_string(net_event_cb != nullptr) + std::to_string(net_status_cb != nullptr),
                                 "contexts=" + context(usr_data_wakeup) + "," + context(usr_data_event) + "," +
                                     context(usr_data_status),
                                 "wakeup_threshold=" + threshold.str()});
    const auto words = read_lines(path_in_config("wakewords"));
    if (!words.empty()) {
        e.wake_words = words;
    }
    const auto ids = read_lines(path_in_config("client_id"));
    if (!ids.empty()) {
        set_client_id(ids.front());
    }
    e.unwakeup_mode = configured_unwakeup_mode();
    e.unwakeup_delay_ms = configured_number("set_unwakeup_status.delay_ms");
    if (configured_number("sigalrm_handler") == 1) {
        install_alarm_counter();
    }
    mkfifo(path_in_config("engine.pipe").c_str(), 0600);
    mkfifo(path_in_config("engine.pipe2").c_str(), 0600);
    return configured_result("init_system");
}

int get_key_word_list_size(void)
{
    return static_cast<int>(engine().wake_words.size());
}

const char* get_key_word_at(int index)
{
    const auto& words = engine().wake_words;
    if (index < 0 || static_cast<size_t>(index) >= words.size()) {
        return "";
    }
    return words[static_cast<size_t>(index)].c_str();
}

int start_service(void)
{
    journal_call("start_service");
    std::this_thread::sleep_for(std::chrono::milliseconds(configured_number("start_service.delay_ms")));
    // A cloud that takes its time to answer, for as long as the caller likes.
    struct stat held {};
    while (::stat(path_in_config("start_service.hold").c_str(), &held) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int result = configured_result("start_service");
    if (result != 0) {
        return result;
    }
    Engine& e = engine();
    e.stop_fd.reset(eventfd(0, EFD_CLOEXEC));
    e.scenario_thread = std::thread(play_scenario);
    e.pipe_thread = std::thread(serve_pipe, "engine.pipe");
    e.second_pipe_thread = std::thread(serve_pipe, "engine.pipe2");
    return 0;
}

int set_unwakeup_status(void)
{
    journal_call("set_unwakeup_status");
    if (engine().unwakeup_delay_ms > 0) {
        wait_or_stop(engine().unwakeup_delay_ms);
    }
    switch (engine().unwakeup_mode) {
        case UnwakeupMode::plain:
            break;
        case UnwakeupMode::report_error:
            deliver(unwakeup_error());
            break;
        case UnwakeupMode::callback_lock:
            // Inside a callback the caller already holds the lock.
            if (callback_depth == 0) {
                report_unwakeup_error_then_lock();
            }
            break;
    }
    return 0;
}

int set_mute_mode(int mute)
{
    // Changed before the call is journalled, so that a wake-up sent once the
    // journal shows the call meets the new state.
    engine().muted.store(mute != 0);
    journal_call("set_mute_mode", {"mute=" + std::to_string(mute)});
    return 0;
}

const char* get_client_id(void)
{
    Engine& e = engine();
    const char* id = nullptr;
    {
        const std::lock_guard<std::mutex> lock(e.client_id_mtx);
        id = e.client_ids.back().c_str();
    }
    journal_call("get_client_id", {"result=" + std::string(id)});
    return id;
}

int stop_service(void)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(configured_number("stop_service.delay_ms")));
    Engine& e = engine();
    if (e.stop_fd.valid()) {
        const std::uint64_t one = 1;
        const ssize_t n = write(e.stop_fd.get(), &one, sizeof one);
        (void)n;
        if (e.scenario_thread.joinable()) {
            e.scenario_thread.join();
        }
        for (std::thread* thread : {&e.pipe_thread, &e.second_pipe_thread}) {
            if (thread->joinable()) {
                thread->join();
            }
        }
        e.stop_fd.reset();
    }
    std::vector<std::string> fields;
    if (counts_alarms) {
        fields.push_back("alarms=" + std::to_string(alarms_caught));
    }
    journal_call("stop_service", fields);
    return configured_result("stop_service");
}

int terminate_system(void)
{
    journal_call("terminate_system");
    return 0;
}

}  // extern "C"
