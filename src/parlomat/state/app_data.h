// The daemon's one record of shared state, its constants and prompt lists.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KuvTimer.h"
#include "mailbox/mailbox_channels.h"
#include "parlomat/base/event_log.h"
#include "parlomat/base/mutex.h"
#include "parlomat/base/progress_check.h"
#include "parlomat/base/thread_annotations.h"
#include "parlomat/files/private_file.h"
#include "parlomat/files/settings.h"
#include "parlomat/files/state_files.h"
#include "parlomat/files/volume_memory.h"
#include "parlomat/speech/synthesis_abandon.h"
#include "parlomat/speech/voice_server.h"
#include "parlomat/state/dialog_gate.h"
#include "parlomat/state/key_stop.h"
#include "parlomat/state/mute_ring.h"
#include "parlomat/state/quiet_hours.h"
#include "parlomat/state/service_peer.h"
#include "parlomat/state/session_lock.h"

namespace kuv {

constexpr int k_time_out_for_session = 12;  // seconds of listening after a wake-up
constexpr long k_timeout_for_curl = 5;      // seconds for one speech synthesis request
// Bytes cleared before each player record.
constexpr int k_shared_segment_size = static_cast<int>(k_mediaplayer_mailbox.size);
constexpr const char* k_input_dev_path = "/dev/input/event0";
constexpr const char* k_client_id_file = "/tmp/client_id";
constexpr const char* k_tts_file_path = "/tmp/tts_file.mp3";
constexpr int k_start_volume = 90;

// The one record of the daemon's shared state, its members grouped by what
// guards them. Fields marked "set once" are written by the main thread
// during start-up, before the engine is started and before any worker thread
// exists, and only read afterwards.
struct app_data {
    app_data();
    app_data(const app_data&) = delete;
    app_data& operator=(const app_data&) = delete;

    // Set once.
    std::string resource_path_;
    std::string tts_file_path_;
    Settings settings_;                        // before any thread
    std::string state_dir_{k_state_dir};       // what remember_mute and remember_volume keep
    int keys_fd_ = -1;                         // owned by main, closed after the key thread is joined
    std::string keys_path_{k_input_dev_path};  // the key thread opens it again after a failure
    std::shared_ptr<voiceServer> voice_ser_;   // locks itself
    std::shared_ptr<KuvTimer> tts_timer_;      // locks itself; see KuvTimer for its callers
    const std::vector<std::string> wakeup_words;
    const std::vector<std::string> default_tts;

    // The dialog, under the session lock.
    //
    // The session lock protects dialog_ and orders everything that moves a
    // dialog on: wake-up handling, the session time-out and the semantic
    // interpreter (with the playback it runs). Not recursive; taken through
    // SessionLock only. Under it are taken the voice server's lock (and the
    // speech client's under that), KuvTimer's (wakeup_cb and play_audio arm
    // and cancel the session timer while they hold it), the channels' post
    // locks (and the volume memory's under the player's), the event log's,
    // the recorded status's and the file publisher's. Held across a speech
    // synthesis (up to k_timeout_for_curl), so nothing that must be instant
    // waits on it: not the keys, not the service manager's notifications,
    // not the watchdog. Never held across a call into the engine: the
    // engine's callbacks take it, and the engine may call back from inside a
    // call or hold its own lock while it calls back. Its holds are marked for
    // the watchdog: none may outlast a speech synthesis by much.
    SessionMutex data_mtx_ ACQUIRED_BEFORE(voiceServer::mtx_, KuvTimer::mtx_, ServicePeer::mtx, mtx_log,
                                           FilePublisher::mtx_);
    DialogGate dialog_ GUARDED_BY(data_mtx_);
    // Marked around each handler that the timer thread runs (the session
    // time-out), so that the watchdog judges that thread without waking it.
    BusyMark timer_work_;
    // Marked while the session time-out, on the timer thread, waits for the
    // session lock: the watchdog excuses the timer thread meanwhile.
    BusyMark timer_waits_for_session_;
    // The engine calls of dialogs and keys, under a lock of their own that is
    // never taken under the session lock (dialog_gate.h).
    EngineCalls engine_calls_;
    // With barge_in, the wake-ups waiting for the session lock, which the
    // answer being synthesised under it gives way to (synthesis_abandon.h).
    // Atomic, never under a lock; untouched without the setting.
    SynthesisAbandon synthesis_abandon_;

    // Each service, under its channel's post lock (ServicePeer::mtx).
    //
    // Found at start-up and looked up again when the service has restarted.
    int shm_id_mediaplayer_ GUARDED_BY(mediaplayer_.mtx) = 0;       // negative when not obtained
    int service_pid_mediaplayer_ GUARDED_BY(mediaplayer_.mtx) = 0;  // -1 when not found
    int shm_id_ledctrl_ GUARDED_BY(ledctrl_.mtx) = 0;               // negative when not obtained
    int service_pid_ledctrl_ GUARDED_BY(ledctrl_.mtx) = 0;          // -1 when not found
    ServicePeer mediaplayer_{service_pid_mediaplayer_, shm_id_mediaplayer_};
    ServicePeer ledctrl_{service_pid_ledctrl_, shm_id_ledctrl_};

    // Volume, keys and mute.
    //
    // Stepped by the key thread and by the interpreter, read by every player
    // post; atomic so that no step is lost between them.
    std::atomic<int> current_volume_{k_start_volume};
    // remember_volume's writing thread (volume_memory.h); locks itself.
    VolumeMemory volume_memory_;
    // What the player's records carry inside quiet_hours (quiet_hours.h):
    // read by every player post, under its post lock, and locks nothing.
    QuietHours quiet_hours_;
    bool key_mute_ GUARDED_BY(mute_ring_.change_mtx) = false;
    // Set by the key thread around each action on its device, from the
    // moment its wait ends until it waits again; read by the watchdog.
    BusyMark key_work_;
    // Ends the key thread (stop_key_work_thread), from any thread.
    KeyThreadStop key_stop_;
    // The mute's change lock, and the mute the ring last showed
    // (microphone_mute.h), under a lock of its own that is held across the
    // LED post showing it.
    MuteRing mute_ring_;
    // remember_mute's thread that makes the kept mute durable; locks itself.
    StateFlush mute_flush_;

    // Network and client id.
    //
    // The engine's last network report (offline_cue.h): written by
    // net_status_cb, read by wake-ups and time-outs, never under a lock.
    std::atomic<bool> cloud_down_{false};
    // With offline_cue on, orders the reports that two engine threads may
    // make at once, so that the status told last is that of the report kept
    // last: held across the recorded status's lock, which tell_status takes.
    // Never nested with the session lock.
    Mutex network_status_mtx_;
    // Two engine threads may report CONNECTED at once; the lock protects
    // client_Id_ and keeps the file written from the value set, so the file
    // publisher's lock is taken under it. Never nested with the session lock.
    Mutex client_id_mtx_ ACQUIRED_BEFORE(FilePublisher::mtx_);
    std::string client_Id_ GUARDED_BY(client_id_mtx_);

    // Files.
    //
    // The speech file and the client id file; remembers the failures it
    // has logged. Locks itself.
    FilePublisher files_;

    // Makes `call` into the engine unless shut-down has begun: false then,
    // and nothing is called. Never under the session lock, since the engine
    // may call back from inside it.
    bool call_engine(const std::function<void()>& call) EXCLUDES(session_role);

    // Waits for a dialog that is posting (an answer being synthesised) to
    // finish, then keeps every dialog from posting more: the dimmed ring that
    // shut-down posts next is the ring's last pattern. Returns once no call
    // into the engine made for a dialog or a key is left, so that none
    // overlaps the engine's stop, and none follows it.
    void end_dialogs() EXCLUDES(session_role);
};

extern std::shared_ptr<app_data> global_data;

}  // namespace kuv
