// The channels to the media player and LED services: each service runs under
// its program name, makes a System V segment of `size` bytes under the key
// of `key_path` and `project_id`, and reads the record there when `signal`
// arrives. The daemon clears the first `size` bytes before each record. The
// daemon and the stand-in services both take the channels from here.
#pragma once

#include <signal.h>

#include <cstddef>

namespace kuv {

struct MailboxChannel {
    const char* service_name;
    const char* key_path;  // must exist for ftok; the stand-ins make it when missing
    int project_id;
    std::size_t size;
    int signal;
    const char* signal_name;
};

inline constexpr MailboxChannel k_mediaplayer_mailbox{
    "MediaPlayer_Service", "/tmp/media_player.ipc", 9, 2048, SIGUSR2, "SIGUSR2"};
inline constexpr MailboxChannel k_ledctrl_mailbox{"kuv_ledservice", "/tmp", 3, 128, SIGUSR1, "SIGUSR1"};

}  // namespace kuv
