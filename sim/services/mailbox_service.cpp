/*
 * Runs a service that reads records from a System V shared memory segment, taking a signal as word
 * that a new one is there. run_mailbox_service blocks its signals, opens the journal, sees to the
 * key file, creates the segment and writes the pid file, in that order, before it prints "ready".
 * Its loop then takes one signal at a time, copies the record out and appends a line to the
 * journal. Local objects hold the segment, the pid file and the journal descriptor, so returning
 * from the function releases them.
 */
#include "sim/services/mailbox_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "posix/shm_attachment.h"
#include "posix/unique_fd.h"
#include "posix/write_all.h"
#include "sim/common/journal_text.h"

namespace sim {
namespace {

// Reads errno as it stands, so it belongs straight after the step that failed, before another call
// can overwrite it.
void report_errno(const MailboxChannel& channel, const std::string& what)
{
    std::fprintf(stderr, "%s: %s: %s\n", channel.service_name, what.c_str(), std::strerror(errno));
}

// A segment this process created, attached read-only: detached and removed
// on the way out, so a restarted service never finds its own stale mailbox.
class OwnedSegment {
public:
    OwnedSegment(kuv::ShmSegment segment, kuv::ShmAttachment attachment, std::size_t size)
        : segment_(std::move(segment)), attachment_(std::move(attachment)), size_(size)
    {}

    // The view points into shared memory that the writer may change at any time and that is
    // unmapped with this object, so callers copy what they want to keep.
    std::string_view record() const { return record_in_segment(attachment_.data(), size_); }

private:
    // Detached before the segment is removed.
    kuv::ShmSegment segment_;
    // Members are destroyed in reverse order of declaration, so this one has to stay below
    // segment_.
    kuv::ShmAttachment attachment_;
    std::size_t size_;
};

// Unlinks the path when it goes out of scope but does not create the file; write_pidfile does that
// first. An empty path means there is nothing to remove.
class PidFile {
public:
    explicit PidFile(std::string path) : path_(std::move(path)) {}
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;
    ~PidFile()
    {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

private:
    std::string path_;
};

// ftok derives the key from the file's identity, not its contents, so an empty file will do but it
// has to exist. It is left in place on exit, because a file created afresh could yield a different
// key.
bool ensure_key_path(const MailboxChannel& channel)
{
    struct stat status {};
    if (::stat(channel.key_path, &status) == 0) {
        return true;
    }
    kuv::UniqueFd created(::open(channel.key_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!created.valid()) {
        report_errno(channel, std::string("cannot create key file ") + channel.key_path);
        return false;
    }
    return true;
}

// IPC_EXCL makes shmget fail with EEXIST where it would otherwise hand back a segment that is
// already there.
int create_exclusive_segment(key_t key, std::size_t size)
{
    return ::shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
}

// A segment left under our key (by a crashed run, or of another size) is
// removed and made anew, so the daemon always finds a mailbox we read.
std::optional<OwnedSegment> create_segment(const MailboxChannel& channel)
{
    const key_t key = ::ftok(channel.key_path, channel.project_id);
    if (key == -1) {
        report_errno(channel, std::string("ftok ") + channel.key_path);
        return std::nullopt;
    }
    int id = create_exclusive_segment(key, channel.size);
    if (id == -1 && errno == EEXIST) {
        // Size 0 without flags looks up the existing segment whatever its size. If it has vanished
        // in the meantime there is nothing to remove, and the second attempt below is made all the
        // same.
        const int stale = ::shmget(key, 0, 0);
        if (stale != -1) {
            ::shmctl(stale, IPC_RMID, nullptr);
        }
        id = create_exclusive_segment(key, channel.size);
    }
    if (id == -1) {
        report_errno(channel, "shmget");
        return std::nullopt;
    }
    // Ownership is taken before attaching, so that a failed attach removes the new segment too.
    kuv::ShmSegment segment(id);
    kuv::ShmAttachment attachment(id, SHM_RDONLY);
    if (!attachment.attached()) {
        report_errno(channel, "shmat");
        return std::nullopt;
    }
    return OwnedSegment(std::move(segment), std::move(attachment), channel.size);
}

bool write_pidfile(const MailboxChannel& channel, const std::string& path)
{
    // O_TRUNC matters when an old file is longer: writing "99\n" over "12345\n" would otherwise
    // leave "99\n45\n".
    kuv::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid() || !kuv::write_all(file.get(), std::to_string(::getpid()) + '\n')) {
        report_errno(channel, "cannot write pid file " + path);
        return false;
    }
    return true;
}

// The same set serves for blocking and for waiting, since sigwaitinfo needs its signals blocked
// beforehand. The channel's signal announces a record and the other three end the service.
sigset_t service_signals(const MailboxChannel& channel)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, channel.signal);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

void print_usage(const MailboxChannel& channel, const char* default_journal, bool is_player)
{
    std::fprintf(stderr,
                 "usage: %s [--journal PATH] [--pidfile PATH]%s\n"
                 "  --journal PATH  journal of received records (default %s)\n"
                 "  --pidfile PATH  file to hold the process id while running\n",
                 channel.service_name, is_player ? " [--keep-dir DIR] [--play | --play-to DRIVER:DEVICE]" : "",
                 default_journal);
    if (is_player) {
        std::fputs(
            "  --keep-dir DIR  copy each record's speech file into DIR as\n"
            "                  <record number>-<file name>\n"
            "  --play          play each speech file on the default sound output\n"
            "  --play-to DRIVER:DEVICE\n"
            "                  play on that libout123 output instead, e.g.\n"
            "                  wav:/tmp/speech.wav writes a WAV file\n",
            stderr);
    }
}

}  // namespace

std::optional<ServiceOptions> parse_service_options(int argc, char** argv, const MailboxChannel& channel,
                                                    const char* default_journal, bool is_player)
{
    // The initialisers are positional and have to follow the field order of ServiceOptions.
    ServiceOptions options{default_journal, {}, {}, false, {}, {}};
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        // An option that takes a value but comes last matches no branch and ends in the usage
        // text.
        const bool has_value = i + 1 < argc;
        if (name == "--journal" && has_value) {
            options.journal_path = argv[++i];
        } else if (name == "--pidfile" && has_value) {
            options.pidfile_path = argv[++i];
        } else if (name == "--keep-dir" && has_value && is_player) {
            options.keep_dir = argv[++i];
        } else if (name == "--play" && is_player) {
            options.play = true;
        } else if (name == "--play-to" && has_value && is_player) {
            const std::string_view output = argv[++i];
            // Splits at the first colon, so a device may contain more of them:
            // "wav:/tmp/speech.wav" gives driver "wav" and device "/tmp/speech.wav". Without a
            // colon the whole text is the driver and the device stays empty.
            const auto colon = output.find(':');
            options.play = true;
            options.play_driver = output.substr(0, colon);
            options.play_device = colon == std::string_view::npos ? "" : output.substr(colon + 1);
        } else {
            print_usage(channel, default_journal, is_player);
            return std::nullopt;
        }
    }
    return options;
}

int run_mailbox_service(const MailboxChannel& channel, const ServiceOptions& options,
                        const JournalFields& journal_fields)
{
    // Blocked before the mailbox exists: a signal that arrives early then
    // waits for us instead of killing the process with its default action.
    const sigset_t signals = service_signals(channel);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);

    // O_APPEND keeps the lines of earlier runs and adds the new ones after them.
    kuv::UniqueFd journal(::open(options.journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!journal.valid()) {
        report_errno(channel, "cannot open journal " + options.journal_path);
        return 1;
    }
    if (!ensure_key_path(channel)) {
        return 1;
    }
    std::optional<OwnedSegment> segment = create_segment(channel);
    if (!segment) {
        return 1;
    }
    // By now the signals are blocked and the segment exists, so whoever reads the pid from this
    // file can post and signal at once.
    if (!options.pidfile_path.empty() && !write_pidfile(channel, options.pidfile_path)) {
        return 1;
    }
    // Declared after the segment, so on return the pid file goes first and the mailbox after it.
    const PidFile pidfile(options.pidfile_path);

    std::fputs("ready\n", stdout);
    // Standard output is fully buffered when it is a pipe, and the loop below never flushes it, so
    // a waiting parent would not see the line.
    std::fflush(stdout);

    for (;;) {
        siginfo_t info{};
        const int signal_number = ::sigwaitinfo(&signals, &info);
        if (signal_number == -1) {
            continue;  // EINTR from a stop/continue
        }
        // A stop signal ends in a normal return, which runs the destructors that remove the pid
        // file and the segment.
        if (signal_number != channel.signal) {
            return 0;
        }
        // Taken before the copy and the write, so that their duration does not shift the arrival
        // time.
        const std::uint64_t arrival_ns = monotonic_ns();
        // A copy, so that the raw text and the parsed fields describe the same
        // bytes even if the writer posts again meanwhile.
        const std::string record(segment->record());
        // Tabs separate the time, the escaped raw record and the fields, and a line feed ends the
        // entry.
        const std::string line =
            std::to_string(arrival_ns) + '\t' + escape_journal_text(record) + '\t' + journal_fields(record) + '\n';
        // A failed append is reported and the loop goes on, so one lost line does not take the
        // mailbox away from the writer.
        if (!kuv::write_all(journal.get(), line)) {
            report_errno(channel, "cannot append to journal " + options.journal_path);
        }
    }
}

}  // namespace sim
