#include "event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "app_data.h"
#include "unique_fd.h"

namespace kuv {

std::mutex mtx_log;

namespace {

std::string epoch_milliseconds()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return std::to_string(static_cast<unsigned long long>(ms));
}

}  // namespace

void log_info(const std::string& dialogId, const std::string& type, const std::string& append)
{
    const std::lock_guard<std::mutex> lock(mtx_log);
    const std::string line = epoch_milliseconds() + "\t" + type + "\t" + dialogId + "\t" + append + "\n";
    // Opened per call so that a tool may rotate or delete the file at any time;
    // one write() on an O_APPEND descriptor keeps the line whole.
    const UniqueFd file(::open(k_log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!file.valid()) {
        return;
    }
    const ssize_t written = ::write(file.get(), line.data(), line.size());
    (void)written;  // a full disk loses the event, as documented
}

}  // namespace kuv
