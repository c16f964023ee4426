#include "parlomat/files/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "parlomat/base/daemon_logger.h"
#include "parlomat/base/failure.h"
#include "parlomat/base/log_text.h"
#include "parlomat/files/private_file.h"
#include "posix/unique_fd.h"

namespace kuv {
namespace {

// More than any number kept here needs; a longer file holds none.
constexpr std::size_t k_max_content = 16;
// write_file_durably names its temporary file after the path: a dot and six
// characters more (mkostemp's XXXXXX).
constexpr std::size_t k_temporary_characters = 6;

void remove_leftovers(const std::string& path)
{
    const std::filesystem::path kept(path);
    const std::string prefix = kept.filename().string() + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kept.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + k_temporary_characters && name.compare(0, prefix.size(), prefix) == 0) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

// Up to k_max_content + 1 bytes: enough to tell a file too long.
std::optional<std::string> read_head(const std::string& path, int& error)
{
    // Never through a link: whoever planted one would choose what is read.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file.valid()) {
        error = errno;
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
        return std::nullopt;
    }
    char buffer[k_max_content + 1];
    ssize_t n = 0;
    do {
        n = ::read(file.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = errno;
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<int> number_in(std::string text, int min, int max)
{
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int value = std::stoi(text);
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// What a file that holds no number of ours holds, for the log: its first
// line quoted while it looks like a number, otherwise only its size, so that
// a file put in its place (a link to a secret) never reaches the log.
std::string shown_content(const std::string& text)
{
    const std::string line = text.substr(0, std::min(text.find('\n'), k_max_content));
    if (line.find_first_not_of("0123456789+- ") == std::string::npos) {
        return "\"" + line + "\"";
    }
    return text.size() > k_max_content ? "more than " + std::to_string(k_max_content) + " bytes"
                                       : std::to_string(text.size()) + " bytes that are no number";
}

}  // namespace

Failure vet_state_dir(const std::string& dir)
{
    return prepare_own_directory(dir, 0755);
}

std::optional<int> read_kept_number(const char* caller, const std::string& path, int min, int max)
{
    remove_leftovers(path);
    int error = 0;
    const std::optional<std::string> text = read_head(path, error);
    if (!text) {
        if (error == EINVAL || error == ELOOP) {
            logger()->debug("{} {} is not a regular file, ignored", caller, path);
        } else if (error != ENOENT) {
            logger()->debug("{} {} cannot be read: {}, ignored", caller, path, errno_text(error));
        }
        return std::nullopt;
    }
    const std::optional<int> value = number_in(*text, min, max);
    if (!value) {
        logger()->debug("{} {} holds {}, not a number from {} to {}, ignored", caller, path, shown_content(*text), min,
                        max);
    }
    return value;
}

bool keep_number(const char* caller, const std::string& path, int value, Durability durability)
{
    const std::string text = std::to_string(value) + "\n";
    const Failure failure =
        durability == Durability::now ? write_file_durably(path, text) : write_file_replacing(path, text);
    if (failure.failed()) {
        logger()->debug("{} {}; {} not kept", caller, failure.why(), value);
    } else {
        logger()->debug("{} kept {} in {}", caller, value, path);
    }
    return !failure.failed();
}

}  // namespace kuv
