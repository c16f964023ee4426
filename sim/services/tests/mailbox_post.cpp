/*
 * Describes the mailboxes of the two services and writes records into them from outside, which
 * works only once the service has created its segment.
 */
#include "sim/services/tests/mailbox_post.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "posix/shm_attachment.h"
#include "tests/support/files.h"

namespace sim::test {

ChannelUnderTest media_player_channel()
{
    return {kuv::test::build_setting(PARLOMAT_SIM_DIR, "media_player"), "/tmp/media_player.ipc", 9, 2048, SIGUSR2};
}

ChannelUnderTest led_channel()
{
    return {kuv::test::build_setting(PARLOMAT_SIM_DIR, "led_service"), "/tmp", 3, 128, SIGUSR1};
}

bool post_record(const ChannelUnderTest& channel, const std::string& bytes, pid_t service)
{
    const key_t key = ::ftok(channel.key_path.c_str(), channel.project_id);
    // Size 0 without IPC_CREAT only looks up an existing segment, so a post never creates one.
    const int id = ::shmget(key, 0, 0600);
    if (key == -1 || id == -1) {
        return false;
    }
    {
        const kuv::ShmAttachment segment(id);
        if (!segment.attached()) {
            return false;
        }
        std::memset(segment.data(), 0, channel.segment_size);
        std::memcpy(segment.data(), bytes.data(), std::min(bytes.size(), channel.segment_size));
    }
    // The signal goes last, so that the service wakes to a complete record.
    return ::sigqueue(service, channel.notify_signal, sigval{0}) == 0;
}

}  // namespace sim::test
