// The daemon's side of a mailbox channel, for driving the stand-ins.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace sim::test {

struct ChannelUnderTest {
    std::string binary;
    std::string key_path;
    int project_id;
    std::size_t segment_size;
    int notify_signal;
};

ChannelUnderTest media_player_channel();
ChannelUnderTest led_channel();

// As the daemon posts: attach, clear the segment, copy the bytes (cut at the
// segment's end), detach, queue the signal. False when a step failed.
bool post_record(const ChannelUnderTest& channel, const std::string& bytes, pid_t service);

}  // namespace sim::test
