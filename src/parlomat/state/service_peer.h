// What the daemon keeps of each service peer (the media player, the LED
// ring) from one post on its channel to the next; the record holds one of
// each per service.
#pragma once

#include <cstddef>

#include "parlomat/base/mutex.h"
#include "parlomat/base/thread_annotations.h"
#include "parlomat/files/volume_memory.h"
#include "posix/unique_fd.h"

namespace kuv {

// A service peer's process as a post last confirmed it: its pid and, where
// the kernel has them, a pidfd that holds that very process.
struct PeerProcess {
    int pid = -1;
    UniqueFd pidfd;
};

// One service's side of its channel. The pid and the mailbox id are the
// record's fields under the names the platform gives them; this holds them
// by reference, with the rest, under the one post lock.
struct ServicePeer {
    ServicePeer(int& service_pid, int& service_shm_id) : pid(service_pid), shm_id(service_shm_id) {}
    ServicePeer(const ServicePeer&) = delete;
    ServicePeer& operator=(const ServicePeer&) = delete;

    // One post's clear-and-write must not interleave with another's on the
    // same channel, so each post holds it, from the look-up of the service
    // to the signal. Taken after the session lock and after the mute ring's
    // lock, never with the other channel's; the player's post takes the
    // volume memory's lock under it.
    Mutex mtx ACQUIRED_BEFORE(VolumeMemory::mtx_);
    int& pid GUARDED_BY(mtx);     // -1 when not found
    int& shm_id GUARDED_BY(mtx);  // negative when not obtained
    // A post trusts it only while its pid is the channel's pid.
    PeerProcess process GUARDED_BY(mtx);
    // A segment keeps its size for its life, so it is asked once per
    // mailbox id.
    int sized_shm_id GUARDED_BY(mtx) = -1;
    std::size_t shm_bytes GUARDED_BY(mtx) = 0;
};

}  // namespace kuv
