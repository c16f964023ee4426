// What the daemon keeps of each service peer (the media player, the LED
// ring) from one post on its channel to the next; the record holds one of
// each per service.
#pragma once

#include <cstddef>
#include <mutex>

#include "posix/unique_fd.h"

namespace kuv {

// A service peer's process as a post last confirmed it: its pid and, where
// the kernel has them, a pidfd that holds that very process.
struct PeerProcess {
    int pid = -1;
    UniqueFd pidfd;
};

// One post's clear-and-write must not interleave with another's on the same
// channel, so each post holds `mtx`, which guards the sizes and, once the
// daemon runs, the service's fields of the record. Taken after the session
// lock and after the mute ring's lock; it takes only the volume memory's.
struct ChannelPosts {
    std::mutex mtx;
    // A segment keeps its size for its life, so it is asked once per
    // mailbox id.
    int sized_shm_id = -1;
    std::size_t shm_bytes = 0;
};

}  // namespace kuv
