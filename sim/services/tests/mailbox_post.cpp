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
    return {kuv::test::build_setting(PARLOMAT_SIM_DIR, "media_player"), kuv::k_mediaplayer_mailbox};
}

ChannelUnderTest led_channel()
{
    return {kuv::test::build_setting(PARLOMAT_SIM_DIR, "led_service"), kuv::k_ledctrl_mailbox};
}

bool post_record(const ChannelUnderTest& channel, const std::string& bytes, pid_t service)
{
    const key_t key = ::ftok(channel.mailbox.key_path, channel.mailbox.project_id);
    const int id = ::shmget(key, 0, 0600);
    if (key == -1 || id == -1) {
        return false;
    }
    {
        const kuv::ShmAttachment segment(id);
        if (!segment.attached()) {
            return false;
        }
        std::memset(segment.data(), 0, channel.mailbox.size);
        std::memcpy(segment.data(), bytes.data(), std::min(bytes.size(), channel.mailbox.size));
    }
    return ::sigqueue(service, channel.mailbox.signal, sigval{0}) == 0;
}

}  // namespace sim::test
