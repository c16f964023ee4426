#include "parlomat/devices/device_channels.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/failure.h"
#include "parlomat/state/app_data.h"
#include "posix/pidfd.h"
#include "posix/shm_attachment.h"
#include "posix/unique_fd.h"

namespace kuv {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// One service's channel, a constant: the channel as the service defines it,
// the notifying operation's name for the log and the lookup of the mailbox.
// What the daemon holds of the service is the record's ServicePeer.
struct ServiceChannel {
    const MailboxChannel& mailbox;
    const char* poster;
    int (*lookup_mailbox)();
};

// The program path is the command line up to its first zero byte.
std::string program_base_name(const std::string& cmdline_line)
{
    const std::string path = cmdline_line.substr(0, cmdline_line.find('\0'));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file of /proc/<pid>/ as far as the daemon reads it, or why it could not
// be read: the errno of the failed call.
struct ProcFile {
    std::string text;
    int error = 0;
};

// A program path is at most PATH_MAX; the uid lines come early in "status".
constexpr size_t k_proc_file_read = 8192;

ProcFile read_proc_file(const std::string& pid_entry, const char* name)
{
    const std::string path = "/proc/" + pid_entry + "/" + name;
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return {"", errno};
    }
    ProcFile read;
    char buffer[1024];
    while (read.text.size() < k_proc_file_read) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            read.error = n < 0 ? errno : 0;
            break;
        }
        read.text.append(buffer, static_cast<size_t>(n));
    }
    return read;
}

// A process that has gone (ENOENT, ESRCH) is no failure; anything else (out
// of descriptors, no permission) is the daemon's, and says why a service is
// not found.
bool failed_for_the_daemon(const ProcFile& file)
{
    return file.error != 0 && file.error != ENOENT && file.error != ESRCH;
}

void log_unreadable(const char* who, const std::string& pid_entry, const char* name, int error)
{
    logger()->debug("{} cannot read /proc/{}/{}: {}", who, pid_entry, name, errno_text(error));
}

// The command line's first line, as far as it was read.
std::string first_cmdline_line(const ProcFile& cmdline)
{
    return cmdline.text.substr(0, cmdline.text.find('\n'));
}

bool names_service(int pid, const char* name, const char* who)
{
    const std::string pid_entry = std::to_string(pid);
    const ProcFile cmdline = read_proc_file(pid_entry, "cmdline");
    if (failed_for_the_daemon(cmdline)) {
        log_unreadable(who, pid_entry, "cmdline", cmdline.error);
    }
    const std::string line = first_cmdline_line(cmdline);
    return !line.empty() && program_base_name(line) == name;
}

// The effective uid, the second of the "Uid:" line's four.
std::optional<uid_t> effective_uid(int pid, const char* who)
{
    const std::string pid_entry = std::to_string(pid);
    const ProcFile status = read_proc_file(pid_entry, "status");
    if (failed_for_the_daemon(status)) {
        log_unreadable(who, pid_entry, "status", status.error);
    }
    std::istringstream lines(status.text);
    for (std::string line; std::getline(lines, line);) {
        unsigned long real = 0;
        unsigned long effective = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) {
            return static_cast<uid_t>(effective);
        }
    }
    return std::nullopt;
}

std::optional<shmid_ds> mailbox_status(int shm_id)
{
    shmid_ds status{};
    if (::shmctl(shm_id, IPC_STAT, &status) != 0) {
        return std::nullopt;
    }
    return status;
}

// Only the process that made the mailbox is the service: any program may run
// under the service's name, and a restarted service's old pid may by now
// belong to an unrelated process that a user signal would end.
bool made_mailbox(const ServiceChannel& channel, int pid, const shmid_ds& mailbox)
{
    return pid > 0 && mailbox.shm_cpid == pid && names_service(pid, channel.mailbox.service_name, channel.poster) &&
           effective_uid(pid, channel.poster) == mailbox.shm_perm.cuid;
}

// Holds `pid` as the channel's peer when it is the process that made the
// channel's mailbox. The pidfd is opened before /proc is read and found
// still running after: what was read then belongs to the process it holds.
bool hold_if_service(const ServiceChannel& channel, ServicePeer& peer, int pid) REQUIRES(peer.mtx)
{
    peer.process = PeerProcess{};
    if (pid <= 0) {
        return false;
    }
    UniqueFd pidfd = open_pidfd(pid);
    if (!pidfd.valid() && errno != ENOSYS && errno != ESRCH) {
        logger()->debug("{} pidfd_open failed: {}", channel.poster, errno_text(errno));
    }
    const int shm_id = peer.shm_id;
    const auto mailbox = mailbox_status(shm_id);
    if (!mailbox) {
        // A mailbox that is gone (a restart) or was never found is looked
        // up again, which logs the outcome; one that stays but may not be
        // read leaves the service unknown, and would say nothing else.
        const int error = errno;
        if (shm_id >= 0 && error != EINVAL && error != EIDRM) {
            logger()->debug("{} shmctl IPC_STAT of mailbox {} failed: {}", channel.poster, shm_id, errno_text(error));
        }
        return false;
    }
    if (!made_mailbox(channel, pid, *mailbox)) {
        return false;
    }
    if (pidfd.valid() && pidfd_process_exited(pidfd.get())) {
        return false;
    }
    peer.process = PeerProcess{pid, std::move(pidfd)};
    return true;
}

// A held pidfd stands for its process until a signal through it finds the
// process gone: checking it before every post would cost a call each time
// for a restart that a refused signal shows as well. Without one (a kernel
// before 5.3, or an emulator) the pid is checked against /proc and the
// mailbox on every post.
bool peer_is_held(const ServiceChannel& channel, ServicePeer& peer) REQUIRES(peer.mtx)
{
    const int pid = peer.pid;
    if (peer.process.pidfd.valid() && peer.process.pid == pid) {
        return true;
    }
    return hold_if_service(channel, peer, pid);
}

int lookup_mailbox(const char* caller, const MailboxChannel& mailbox)
{
    const key_t key = ::ftok(mailbox.key_path, mailbox.project_id);
    if (key == -1) {
        const int error = errno;
        logger()->debug("{} ftok {} failed: {}", caller, mailbox.key_path, errno_text(error));
        logger()->debug("{} ftok failed", caller);
        return -1;
    }
    // Size 0 cannot create a segment: only the peer's own mailbox is found.
    // Without one, the refused creation reads EINVAL.
    const int id = ::shmget(key, 0, IPC_CREAT | 0600);
    if (id == -1) {
        const int error = errno;
        logger()->debug("{} shmget of key {:#x} failed: {}", caller, static_cast<unsigned>(key),
                        error == EINVAL ? "no mailbox under the key" : errno_text(error));
        logger()->debug("{} shmget failed", caller);
        return -1;
    }
    return id;
}

// Through the held pidfd where there is one: between a check and the signal
// a pid can pass to another process, a pidfd cannot. 0, or the errno of the
// refused call.
int queue_signal(const ServiceChannel& channel, const ServicePeer& peer) REQUIRES(peer.mtx)
{
    const int pid = peer.pid;
    if (peer.process.pidfd.valid() && peer.process.pid == pid) {
        return pidfd_sigqueue(peer.process.pidfd.get(), channel.mailbox.signal, 0) == 0 ? 0 : errno;
    }
    union sigval value {};
    value.sival_int = 0;
    return ::sigqueue(pid, channel.mailbox.signal, value) == 0 ? 0 : errno;
}

// The signal's result, 0 or the errno of the refused call.
void log_signal(const ServiceChannel& channel, int error)
{
    if (error != 0) {
        logger()->debug("{} queueing {} failed: {}", channel.poster, channel.mailbox.signal_name, errno_text(error));
        logger()->debug("{} sent {} error", channel.poster, channel.mailbox.signal_name);
    } else {
        logger()->debug("{} sent {}", channel.poster, channel.mailbox.signal_name);
    }
}

// Of all the processes that may run under the service's name, the one that
// made the mailbox.
int mailbox_maker(const ServiceChannel& channel, ServicePeer& peer) REQUIRES(peer.mtx)
{
    const auto mailbox = mailbox_status(peer.shm_id);
    const int maker = mailbox ? mailbox->shm_cpid : -1;
    return hold_if_service(channel, peer, maker) ? maker : -1;
}

void look_up_peer_again(const ServiceChannel& channel, ServicePeer& peer) REQUIRES(peer.mtx)
{
    peer.shm_id = channel.lookup_mailbox();
    peer.pid = mailbox_maker(channel, peer);
    logger()->debug("{} looked up {} again: pid {}, mailbox {}", channel.poster, channel.mailbox.service_name, peer.pid,
                    peer.shm_id);
}

// The record needs a zero byte after it inside the cleared area.
bool fits(const ServiceChannel& channel, const std::string& record)
{
    return record.size() < channel.mailbox.size;
}

struct Write {
    enum Step { done, lock_failed, stat_failed, too_small, attach_failed } step;
    int error = 0;            // errno of the failed step
    size_t mailbox_size = 0;  // for too_small

    // A removed segment refuses the lock or the attachment with one of these.
    bool segment_gone() const { return step != done && (error == EINVAL || error == EIDRM); }
};

// Clears the head of the mailbox, no further than the segment reaches, and
// writes the record with a zero byte after it; a record that does not fit
// leaves the mailbox as it was.
Write clear_and_write(const ServiceChannel& channel, ServicePeer& peer, int shm_id, const std::string& record)
    REQUIRES(peer.mtx)
{
    if (peer.sized_shm_id != shm_id) {
        const auto status = mailbox_status(shm_id);
        if (!status) {
            return {Write::stat_failed, errno};
        }
        peer.sized_shm_id = shm_id;
        peer.shm_bytes = static_cast<size_t>(status->shm_segsz);
    }
    const size_t cleared = std::min(channel.mailbox.size, peer.shm_bytes);
    if (record.size() >= cleared) {
        return {Write::too_small, 0, peer.shm_bytes};
    }
    // Attached for the length of one post.
    const ShmAttachment mailbox(shm_id);
    if (!mailbox.attached()) {
        return {Write::attach_failed, errno};
    }
    std::memset(mailbox.data(), 0, cleared);
    std::memcpy(mailbox.data(), record.data(), record.size());
    logger()->debug("{} sending data: {}", channel.poster, record);
    return {Write::done};
}

// Writes the record, the segment locked in memory meanwhile.
Write write_mailbox(const ServiceChannel& channel, ServicePeer& peer, const std::string& record) REQUIRES(peer.mtx)
{
    const int shm_id = peer.shm_id;
    if (::shmctl(shm_id, SHM_LOCK, nullptr) < 0) {
        return {Write::lock_failed, errno};
    }
    const Write result = clear_and_write(channel, peer, shm_id, record);
    if (::shmctl(shm_id, SHM_UNLOCK, nullptr) < 0) {
        logger()->debug("{} SHM_UNLOCK failed: {}", channel.poster, errno_text(errno));
        logger()->debug("{} unlock shared mem failed", channel.poster);
    }
    return result;
}

// Whether the record is written; a failed step is logged.
bool written_or_logged(const ServiceChannel& channel, const Write& written, size_t record_size)
{
    if (written.step == Write::done) {
        return true;
    }
    if (written.step == Write::lock_failed) {
        logger()->debug("{} SHM_LOCK failed: {}", channel.poster, errno_text(written.error));
        logger()->debug("{} lock shared mem failed", channel.poster);
    } else if (written.step == Write::stat_failed) {
        logger()->debug("{} shmctl IPC_STAT failed: {}", channel.poster, errno_text(written.error));
    } else if (written.step == Write::too_small) {
        logger()->debug("{} record of {} bytes does not fit the mailbox of {} bytes, not sent", channel.poster,
                        record_size, written.mailbox_size);
    } else if (written.step == Write::attach_failed) {
        logger()->debug("{} attach shared mem failed: {}", channel.poster, errno_text(written.error));
    }
    return false;
}

// Writes the record, then signals the peer once the segment is detached
// again. The peer reads on the signal, so the record is complete before it is
// announced. A record that cannot fit is refused before anything is cleared,
// so the previous one stays readable. A peer whose mailbox is gone, or whose
// process is found gone by the signal, has restarted: it is looked up again
// and the record posted anew, once a post.
void post_to_mailbox(const ServiceChannel& channel, ServicePeer& peer, const std::string& record) REQUIRES(peer.mtx)
{
    if (!fits(channel, record)) {
        logger()->debug("{} record of {} bytes does not fit the mailbox, not sent", channel.poster, record.size());
        return;
    }
    bool looked_up = false;
    if (!peer_is_held(channel, peer)) {
        look_up_peer_again(channel, peer);
        looked_up = true;
    }
    Write written = write_mailbox(channel, peer, record);
    if (written.segment_gone() && !looked_up) {
        look_up_peer_again(channel, peer);
        looked_up = true;
        written = write_mailbox(channel, peer, record);
    }
    if (!written_or_logged(channel, written, record.size())) {
        return;
    }
    int refused = queue_signal(channel, peer);
    if (refused == ESRCH && !looked_up) {
        const int written_to = peer.shm_id;
        look_up_peer_again(channel, peer);
        if (peer.shm_id != written_to &&
            !written_or_logged(channel, write_mailbox(channel, peer, record), record.size())) {
            return;
        }
        refused = queue_signal(channel, peer);
    }
    log_signal(channel, refused);
}

const ServiceChannel k_mediaplayer_channel{k_mediaplayer_mailbox, "notify_service_mediaplayer",
                                           init_shm_for_mediaplayer};

const ServiceChannel k_ledctrl_channel{k_ledctrl_mailbox, "notify_service_ledctrl", init_shm_for_ledctrl};

// The player splits its record at spaces and reads it up to the first zero
// byte; a URL from the cloud may hold either.
std::string encode_for_record(const std::string& url)
{
    static const char k_hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(url.size());
    for (const char c : url) {
        if (breaks_player_record(c)) {
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += k_hex[byte >> 4];
            encoded += k_hex[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

}  // namespace

int getServicePid(const std::string& procName)
{
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) {
        const int error = errno;
        logger()->debug("{} opendir /proc failed: {}", __func__, errno_text(error));
        return -1;
    }
    int result = -1;
    bool failure_logged = false;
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
        const ProcFile cmdline = read_proc_file(entry->d_name, "cmdline");
        // One line for a scan: a lack of descriptors fails every process.
        if (failed_for_the_daemon(cmdline) && !failure_logged) {
            log_unreadable(__func__, entry->d_name, "cmdline", cmdline.error);
            failure_logged = true;
        }
        const std::string line = first_cmdline_line(cmdline);
        if (!line.empty() && program_base_name(line) == procName) {
            result = pid;
        }
    }
    return result;
}

int init_shm_for_mediaplayer()
{
    return lookup_mailbox(__func__, k_mediaplayer_mailbox);
}

int init_shm_for_ledctrl()
{
    return lookup_mailbox(__func__, k_ledctrl_mailbox);
}

void notify_service_mediaplayer(app_data& data, int op_num, const std::string& tts_uri, const std::string& content_uri)
{
    const ServiceChannel& channel = k_mediaplayer_channel;
    // Named as the callers' EXCLUDES name it: the analysis does not see
    // through a reference.
    const MutexLocker lock(data.mediaplayer_.mtx);
    // The volume is read under the lock, so that a step made just before a
    // post is the one the player receives.
    const int own_volume = data.current_volume_.load();
    // The memory keeps the user's volume, not the night's.
    data.volume_memory_.note(own_volume);
    const int volume = data.quiet_hours_.volume_to_post(data.settings_, own_volume);
    std::string record = player_record(op_num, tts_uri, encode_for_record(content_uri), volume);
    // The speech is still worth playing without a URL the player could not
    // be given: the user is never left in silence under the speaking ring.
    if (!fits(channel, record) && !content_uri.empty()) {
        logger()->debug("{} content URL of {} bytes does not fit the mailbox, posted without it", channel.poster,
                        content_uri.size());
        record = player_record(op_num, tts_uri, "", volume);
    }
    post_to_mailbox(channel, data.mediaplayer_, record);
}

void notify_service_ledctrl(app_data& data, OperateServiceLED::SettingType type, int value)
{
    const MutexLocker lock(data.ledctrl_.mtx);
    post_to_mailbox(k_ledctrl_channel, data.ledctrl_, led_record(type, value));
}

void notify_dialog_ring(app_data& data, OperateServiceLED::SettingType type, int value)
{
    if (!data.settings_.show_mute) {
        notify_service_ledctrl(data, type, value);
        return;
    }
    const MutexLocker lock(data.mute_ring_.mtx);
    notify_service_ledctrl(data, type, value);
    if (data.mute_ring_.muted) {
        notify_service_ledctrl(data, OperateServiceLED::Op_LED_Mode, OperateServiceLED::LEDMode::LED_Mic_off);
    }
}

void show_mute(app_data& data, bool muted)
{
    if (!data.settings_.show_mute) {
        return;
    }
    const MutexLocker lock(data.mute_ring_.mtx);
    data.mute_ring_.muted = muted;
    notify_service_ledctrl(
        data, OperateServiceLED::Op_LED_Mode,
        muted ? OperateServiceLED::LEDMode::LED_Mic_off : OperateServiceLED::LEDMode::LED_MIC_recovery);
}

}  // namespace kuv
