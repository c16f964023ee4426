// remember_volume: the volume of the player's records outlives the daemon.
// It is kept in the state directory, written by a thread of its own at most
// once every k_volume_write_interval while it changes, so that a held volume
// key does not wear the flash, and at shut-down.
#pragma once

#include <chrono>

namespace kuv {

struct app_data;

constexpr std::chrono::seconds k_volume_write_interval{2};
// The volumes the keys can reach from the start volume, as the player takes
// them; a kept number outside them is not a volume of ours.
constexpr int k_min_kept_volume = 11;
constexpr int k_max_kept_volume = 206;

// Start-up, main thread, before any player record and before the key thread:
// with the setting on, the kept volume becomes the current one and the
// writing thread starts. Without it, nothing.
void start_volume_memory(app_data& data);

// The volume of each player record, as it is posted: under the player
// channel's post lock, so only a short leaf lock is taken here. Does nothing
// while the memory is not running.
void remember_posted_volume(int volume);

// Shut-down, once no record is posted any more: a volume not yet written is
// written now, and the thread ends.
void stop_volume_memory();

}  // namespace kuv
