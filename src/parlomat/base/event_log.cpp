#include "parlomat/base/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/failure.h"
#include "parlomat/base/log_text.h"
#include "posix/unique_fd.h"

namespace kuv {

Mutex mtx_log;

namespace {

std::string epoch_milliseconds()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return std::to_string(static_cast<unsigned long long>(ms));
}

std::string event_line(const std::string& dialogId, const std::string& type, const std::string& append)
{
    return epoch_milliseconds() + "\t" + without_control_characters(type) + "\t" +
           without_control_characters(bounded_for_log(dialogId)) + "\t" + without_control_characters(append) + "\n";
}

// None when the line reached the file; otherwise why the event is dropped.
// Non-blocking, so that a FIFO planted at the path cannot hold the caller;
// without following a link, so that no other file receives the events.
Failure append_to_log_file(const std::string& line)
{
    const UniqueFd file(::open(k_log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644));
    if (!file.valid()) {
        return Failure::of_call("open", "", errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return Failure::of_call("fstat", "", errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return Failure("not a regular file");
    }
    // Opened per call so that a tool may rotate or delete the file at any
    // time; one write() on an O_APPEND descriptor keeps the line whole, and
    // a line cut short (a full disk) is not completed by a second one.
    const ssize_t written = ::write(file.get(), line.data(), line.size());
    if (written < 0) {
        return Failure::of_call("write", "", errno);
    }
    if (static_cast<size_t>(written) < line.size()) {
        return Failure("write cut short after " + std::to_string(written) + " of " + std::to_string(line.size()) +
                       " bytes");
    }
    return {};
}

}  // namespace

void log_info(const std::string& dialogId, const std::string& type, const std::string& append)
{
    Failure dropped_because;
    {
        const MutexLocker lock(mtx_log);
        dropped_because = append_to_log_file(event_line(dialogId, type, append));
    }
    // Outside mtx_log, which stays a leaf.
    if (dropped_because.failed()) {
        logger()->debug("{} event {} not written to {}: {}", __func__, type, k_log_file, dropped_because.why());
    }
}

}  // namespace kuv
