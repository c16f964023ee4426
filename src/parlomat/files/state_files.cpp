#include "parlomat/files/state_files.h"

#include <fcntl.h>
#include <unistd.h>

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
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        error = errno;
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

}  // namespace

std::optional<int> read_kept_number(const char* caller, const std::string& path, int min, int max)
{
    remove_leftovers(path);
    int error = 0;
    const std::optional<std::string> text = read_head(path, error);
    if (!text) {
        if (error != ENOENT) {
            logger()->debug("{} {} cannot be read: {}, ignored", caller, path, errno_text(error));
        }
        return std::nullopt;
    }
    const std::optional<int> value = number_in(*text, min, max);
    if (!value) {
        const std::string line = text->substr(0, text->find('\n'));
        logger()->debug("{} {} holds \"{}\", not a number from {} to {}, ignored", caller, path,
                        without_control_characters(line.substr(0, k_max_content)), min, max);
    }
    return value;
}

bool keep_number(const char* caller, const std::string& path, int value)
{
    const Failure failure = write_file_durably(path, std::to_string(value) + "\n");
    if (failure.failed()) {
        logger()->debug("{} {}; {} not kept", caller, failure.why(), value);
    } else {
        logger()->debug("{} kept {} in {}", caller, value, path);
    }
    return !failure.failed();
}

}  // namespace kuv
