#include "device_channels.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "app_data.h"
#include "daemon_logger.h"
#include "shm_attachment.h"

namespace kuv {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// One service's side of a channel: its name, the pid and mailbox id the
// daemon holds for it (guarded by the channel's post lock once running), and
// the lookup of its mailbox.
struct Peer {
    const char* name;
    int app_data::*pid;
    int app_data::*shm_id;
    int (*lookup_mailbox)();
};

struct Channel {
    const char* poster;  // name of the notifying operation, for the log
    Peer peer;
    size_t clear_length;
    int signal;
    const char* signal_name;
};

// The program path is the command line up to its first zero byte.
std::string program_base_name(const std::string& cmdline_line)
{
    const std::string path = cmdline_line.substr(0, cmdline_line.find('\0'));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool read_first_cmdline_line(const std::string& pid_entry, std::string& line)
{
    std::ifstream cmdline("/proc/" + pid_entry + "/cmdline");
    return cmdline && std::getline(cmdline, line) && !line.empty();
}

// A restarted service has a new pid, and its old one may by now belong to
// an unrelated process that a user signal would end.
bool names_service(int pid, const char* name)
{
    std::string line;
    return pid > 0 && read_first_cmdline_line(std::to_string(pid), line) && program_base_name(line) == name;
}

int lookup_mailbox(const char* caller, const char* key_path, int project_id)
{
    const key_t key = ::ftok(key_path, project_id);
    if (key == -1) {
        logger()->debug("{} ftok failed", caller);
        return -1;
    }
    // Size 0 cannot create a segment: only the peer's own mailbox is found.
    const int id = ::shmget(key, 0, IPC_CREAT | 0600);
    if (id == -1) {
        logger()->debug("{} shmget failed", caller);
        return -1;
    }
    return id;
}

void signal_peer(const Channel& channel, int pid)
{
    union sigval value {};
    value.sival_int = 0;
    if (::sigqueue(pid, channel.signal, value) == -1) {
        logger()->debug("{} sent {} error", channel.poster, channel.signal_name);
    } else {
        logger()->debug("{} sent {}", channel.poster, channel.signal_name);
    }
}

void look_up_peer_again(const Channel& channel, app_data& data)
{
    data.*channel.peer.pid = getServicePid(channel.peer.name);
    data.*channel.peer.shm_id = channel.peer.lookup_mailbox();
    logger()->debug("{} looked up {} again: pid {}, mailbox {}", channel.poster, channel.peer.name,
                    data.*channel.peer.pid, data.*channel.peer.shm_id);
}

// The record needs a zero byte after it inside the cleared area.
bool fits(const Channel& channel, const std::string& record)
{
    return record.size() < channel.clear_length;
}

struct Write {
    enum Step { done, lock_failed, attach_failed } step;
    int error;  // errno of the failed step

    // A removed segment refuses the lock or the attachment with one of these.
    bool segment_gone() const { return step != done && (error == EINVAL || error == EIDRM); }
};

// Clears the head of the mailbox and writes the record, the segment locked
// in memory meanwhile.
Write write_mailbox(const Channel& channel, int shm_id, const std::string& record)
{
    if (::shmctl(shm_id, SHM_LOCK, nullptr) < 0) {
        return {Write::lock_failed, errno};
    }
    Write result{Write::done, 0};
    {
        // Attached for the length of one post.
        const ShmAttachment mailbox(shm_id);
        if (mailbox.attached()) {
            std::memset(mailbox.data(), 0, channel.clear_length);
            std::memcpy(mailbox.data(), record.data(), record.size());
            logger()->debug("{} sending data: {}", channel.poster, record);
        } else {
            result = {Write::attach_failed, errno};
        }
    }
    if (::shmctl(shm_id, SHM_UNLOCK, nullptr) < 0) {
        logger()->debug("{} unlock shared mem failed", channel.poster);
    }
    return result;
}

void log_failed_write(const Channel& channel, const Write& written)
{
    if (written.step == Write::lock_failed) {
        logger()->debug("{} lock shared mem failed", channel.poster);
    } else if (written.step == Write::attach_failed) {
        logger()->debug("{} attach shared mem failed: {}", channel.poster,
                        std::generic_category().message(written.error));
    }
}

// Writes the record, then signals the peer once the segment is detached
// again. The peer reads on the signal, so the record is complete before it is
// announced. A record that cannot fit is refused before anything is cleared,
// so the previous one stays readable. A peer whose pid no longer names it, or
// whose mailbox is gone, has restarted: it is looked up again, once a post.
void post_to_mailbox(const Channel& channel, const std::string& record)
{
    if (!fits(channel, record)) {
        logger()->debug("{} record of {} bytes does not fit the mailbox, not sent", channel.poster, record.size());
        return;
    }
    app_data& data = *global_data;
    bool looked_up = false;
    if (!names_service(data.*channel.peer.pid, channel.peer.name)) {
        look_up_peer_again(channel, data);
        looked_up = true;
    }
    Write written = write_mailbox(channel, data.*channel.peer.shm_id, record);
    if (written.segment_gone() && !looked_up) {
        look_up_peer_again(channel, data);
        written = write_mailbox(channel, data.*channel.peer.shm_id, record);
    }
    if (written.step != Write::done) {
        log_failed_write(channel, written);
        return;
    }
    signal_peer(channel, data.*channel.peer.pid);
}

// One post's clear-and-write must not interleave with another's on the same
// channel; these are leaf locks.
std::mutex mediaplayer_post_mtx;
std::mutex ledctrl_post_mtx;

// The player splits its record at spaces and reads it up to the first zero
// byte; a URL from the cloud may hold either.
std::string encode_for_record(const std::string& url)
{
    static const char k_hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(url.size());
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            encoded += '%';
            encoded += k_hex[byte >> 4];
            encoded += k_hex[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

std::string player_record(int op_num, const std::string& tts_uri, const std::string& content_uri, int volume)
{
    return std::to_string(op_num) + " " + tts_uri + " " + content_uri + " " + std::to_string(volume) + " ";
}

}  // namespace

int getServicePid(const std::string& procName)
{
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) {
        return -1;
    }
    int result = -1;
    while (result < 0) {
        // The stream is this call's own, which is all readdir needs.
        const dirent* entry = ::readdir(proc.get());  // NOLINT(concurrency-mt-unsafe)
        if (entry == nullptr) {
            break;
        }
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::string line;
        if (!read_first_cmdline_line(entry->d_name, line)) {
            continue;
        }
        if (program_base_name(line) == procName) {
            result = pid;
        }
    }
    return result;
}

int init_shm_for_mediaplayer()
{
    return lookup_mailbox(__func__, k_mediaplayer_key_path, k_mediaplayer_project_id);
}

int init_shm_for_ledctrl()
{
    return lookup_mailbox(__func__, k_ledctrl_key_path, k_ledctrl_project_id);
}

void notify_service_mediaplayer(int op_num, const std::string& tts_uri, const std::string& content_uri)
{
    const app_data& data = *global_data;
    const Channel channel{__func__,
                          {k_mediaplayer_name, &app_data::service_pid_mediaplayer_, &app_data::shm_id_mediaplayer_,
                           init_shm_for_mediaplayer},
                          static_cast<size_t>(k_shared_segment_size),
                          SIGUSR2,
                          "SIGUSR2"};
    const std::lock_guard<std::mutex> lock(mediaplayer_post_mtx);
    // The volume is read under the lock, so that a step made just before a
    // post is the one the player receives.
    const int volume = data.current_volume_.load();
    std::string record = player_record(op_num, tts_uri, encode_for_record(content_uri), volume);
    // The speech is still worth playing without a URL the player could not
    // be given: the user is never left in silence under the speaking ring.
    if (!fits(channel, record) && !content_uri.empty()) {
        logger()->debug("{} content URL of {} bytes does not fit the mailbox, posted without it", channel.poster,
                        content_uri.size());
        record = player_record(op_num, tts_uri, "", volume);
    }
    post_to_mailbox(channel, record);
}

void notify_service_ledctrl(OperateServiceLED::SettingType type, int value)
{
    const Channel channel{
        __func__,
        {k_ledservice_name, &app_data::service_pid_ledctrl_, &app_data::shm_id_ledctrl_, init_shm_for_ledctrl},
        static_cast<size_t>(k_led_segment_size),
        SIGUSR1,
        "SIGUSR1"};
    const std::lock_guard<std::mutex> lock(ledctrl_post_mtx);
    post_to_mailbox(channel, std::to_string(static_cast<int>(type)) + " " + std::to_string(value) + "\n");
}

}  // namespace kuv
