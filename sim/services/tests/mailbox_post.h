// The daemon's side of a mailbox channel, for driving the stand-ins.
#pragma once

#include <sys/types.h>

#include <string>

#include "mailbox/mailbox_channels.h"

namespace sim::test {

// A stand-in service's program and the channel it serves, as the daemon
// knows it.
struct ChannelUnderTest {
    std::string binary;
    kuv::MailboxChannel mailbox;
};

ChannelUnderTest media_player_channel();
ChannelUnderTest led_channel();

// As the daemon posts: attach, clear the segment, copy the bytes (cut at the
// segment's end), detach, queue the signal. False when a step failed.
bool post_record(const ChannelUnderTest& channel, const std::string& bytes, pid_t service);

}  // namespace sim::test
