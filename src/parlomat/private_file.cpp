#include "parlomat/private_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "parlomat/daemon_logger.h"
#include "posix/unique_fd.h"
#include "posix/write_all.h"

namespace kuv {
namespace {

// The code is taken as the failed call left it, before any string is built
// (an allocation may change errno).
std::string failed(const char* call, const std::string& path, int error)
{
    return std::string(call) + " " + path + " failed: " + std::generic_category().message(error);
}

// 0 for a call that returned 0, otherwise the errno it left.
int error_of(int result)
{
    return result == 0 ? 0 : errno;
}

// Empty when k_runtime_dir is a directory of the daemon's own that no one
// else may write in, made now if need be; otherwise why it is not.
std::string prepare_runtime_dir()
{
    const int made = error_of(::mkdir(k_runtime_dir, 0755));
    if (made == 0) {
        // The services that read the files may run as another user, and the
        // umask may have narrowed the mode.
        if (const int error = error_of(::chmod(k_runtime_dir, 0755))) {
            return failed("chmod", k_runtime_dir, error);
        }
    } else if (made != EEXIST) {
        return failed("mkdir", k_runtime_dir, made);
    }
    struct stat info {};
    if (const int error = error_of(::lstat(k_runtime_dir, &info))) {
        return failed("lstat", k_runtime_dir, error);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::string(k_runtime_dir) + " is not a directory of the daemon's own";
    }
    return "";
}

std::string private_path_for(const std::string& fixed_path)
{
    return std::string(k_runtime_dir) + "/" + fixed_path.substr(fixed_path.rfind('/') + 1);
}

}  // namespace

WriteResult write_file_replacing(const std::string& path, const std::string& bytes)
{
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file.valid()) {
        return {false, failed("mkostemp", pattern, errno)};
    }
    WriteResult result{true, ""};
    // The services that read these files may run as another user.
    if (const int error = error_of(::fchmod(file.get(), 0644))) {
        result = {false, failed("fchmod", name.data(), error)};
    } else if (!write_all(file.get(), bytes)) {
        const int write_error = errno;
        result = {false, failed("write", name.data(), write_error)};
    }
    file.reset();
    if (result) {
        if (const int error = error_of(::rename(name.data(), path.c_str()))) {
            result = {false, failed("rename to", path, error)};
        }
    }
    if (!result) {
        ::unlink(name.data());
    }
    return result;
}

// A squatted path fails every write alike: one line says so, not one a write.
bool FilePublisher::first_report(const std::string& fixed_path, const char* kind)
{
    const std::lock_guard<std::mutex> lock(mtx_);
    return reported_.insert(fixed_path + '\n' + kind).second;
}

std::string FilePublisher::publish_file(const std::string& fixed_path, const std::string& bytes)
{
    const WriteResult fixed = write_file_replacing(fixed_path, bytes);
    if (fixed) {
        return fixed_path;
    }
    std::string private_path = private_path_for(fixed_path);
    std::string failure = prepare_runtime_dir();
    if (failure.empty()) {
        const WriteResult own = write_file_replacing(private_path, bytes);
        if (own) {
            if (first_report(fixed_path, "moved")) {
                logger()->debug("{} {}; written to {} instead", __func__, fixed.failure, private_path);
            }
            return private_path;
        }
        failure = own.failure;
    }
    if (first_report(fixed_path, "lost")) {
        logger()->debug("{} {}; {}; not written", __func__, fixed.failure, failure);
    }
    return "";
}

}  // namespace kuv
