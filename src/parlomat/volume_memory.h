// remember_volume: the volume of the player's records outlives the daemon.
// It is kept in the state directory, written by a thread of its own at most
// once every k_volume_write_interval while it changes, so that a held volume
// key does not wear the flash, and at shut-down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kuv {

struct app_data;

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

    void start(const std::string& path, std::optional<int> kept);
    void note(int volume);
    void stop();

private:
    bool unwritten() const;
    void write_while_running();

    std::atomic<bool> running_{false};
    std::mutex mtx_;  // a leaf lock
    std::condition_variable changed_;
    std::optional<int> latest_;   // guarded by mtx_: of the last record
    std::optional<int> written_;  // guarded by mtx_: kept in the file
    bool stopping_ = false;       // guarded by mtx_
    std::chrono::steady_clock::time_point next_write_;
    std::string path_;  // set before the thread starts
    std::thread thread_;
};

// Start-up, main thread, before any player record and before the key thread:
// with the setting on, the kept volume becomes the current one and the
// writing thread starts. Without it, nothing.
void start_volume_memory(app_data& data);

// The volume of each player record, as it is posted: under the player
// channel's post lock, so only a short leaf lock is taken here. Does nothing
// while the memory is not running.
void remember_posted_volume(app_data& data, int volume);

// Shut-down, once no record is posted any more: a volume not yet written is
// written now, and the thread ends.
void stop_volume_memory(app_data& data);

}  // namespace kuv
