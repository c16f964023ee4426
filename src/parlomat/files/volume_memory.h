// remember_volume: the volume of the player's records outlives the daemon.
// It is kept in the state directory, written by a thread of its own at most
// once every k_volume_write_interval while it changes, so that a held volume
// key does not wear the flash, and at shut-down.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "parlomat/base/mutex.h"

namespace kuv {

constexpr std::chrono::seconds k_volume_write_interval{2};
// The volumes the keys can reach from the start volume, as the player takes
// them; a kept number outside them is not a volume of ours.
constexpr int k_min_kept_volume = 11;
constexpr int k_max_kept_volume = 206;

// The writing thread and what it is to write; app_data holds one. Its
// thread is joined by stop, or at the latest when it goes.
class VolumeMemory {
public:
    VolumeMemory() = default;
    VolumeMemory(const VolumeMemory&) = delete;
    VolumeMemory& operator=(const VolumeMemory&) = delete;
    ~VolumeMemory() { stop(); }

    // The writing thread starts; `kept` is what the file holds.
    void start(const std::string& path, std::optional<int> kept);
    // The volume of each player record, as it is posted: under the player
    // channel's post lock, so only the memory's own short lock is taken
    // here. Does nothing while the memory is not running.
    void note(int volume) EXCLUDES(mtx_);
    // A volume not yet written is written now, and the thread ends.
    void stop() EXCLUDES(mtx_);

private:
    // A channel's post lock, which is taken before mtx_, names it in its
    // lock order.
    friend struct ServicePeer;

    bool unwritten() const REQUIRES(mtx_);
    void write_while_running() EXCLUDES(mtx_);

    std::atomic<bool> running_{false};
    // A leaf lock, never held across a write of the file.
    Mutex mtx_;
    ConditionVariable changed_;
    std::optional<int> latest_ GUARDED_BY(mtx_);   // of the last record
    std::optional<int> written_ GUARDED_BY(mtx_);  // kept in the file
    bool stopping_ GUARDED_BY(mtx_) = false;
    std::chrono::steady_clock::time_point next_write_;  // the writing thread's own
    std::string path_;                                  // set before the thread starts
    std::thread thread_;
};

}  // namespace kuv
