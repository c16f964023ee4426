/*
 * Replaces files whole by writing a temporary sibling and renaming it over the target; the durable
 * form also syncs the file before the rename and the directory after it. Publishing tries the
 * fixed path first, then falls back to the daemon's own directory, which is checked again on each
 * fallback before anything is written there. Failures are returned as values; only the publisher
 * logs them, and its set of reported failures is the only state kept between calls.
 */
#include "parlomat/files/private_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "parlomat/base/daemon_logger.h"
#include "posix/unique_fd.h"
#include "posix/write_all.h"

namespace kuv {
namespace {

// 0 for a call that returned 0, otherwise the errno it left.
int error_of(int result)
{
    return result == 0 ? 0 : errno;
}

std::string private_path_for(const std::string& fixed_path)
{
    // "/tmp/a/b.wav" keeps just "b.wav", so fixed paths must differ in their last part to get
    // separate private files. Without a slash, npos + 1 wraps to 0 and the whole name is kept.
    return std::string(k_runtime_dir) + "/" + fixed_path.substr(fixed_path.rfind('/') + 1);
}

// The rename is an entry of the directory: it is on the storage once the
// directory is synced.
Failure sync_directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/" and "/run/x/a" gives "/run/x".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        return Failure::of_call("open", dir, errno);
    }
    if (const int error = error_of(::fsync(directory.get()))) {
        return Failure::of_call("fsync", dir, error);
    }
    return {};
}

// Renamed over path once whole; with `durable` each step is synced first.
Failure replace_file(const std::string& path, const std::string& bytes, bool durable)
{
    // The temporary file sits beside its target because a rename cannot cross file systems.
    std::string pattern = path + ".XXXXXX";
    // mkostemp overwrites the six X's in place, so it needs a writable, zero-terminated copy;
    // `name` then holds the real file name.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file.valid()) {
        return Failure::of_call("mkostemp", pattern, errno);
    }
    Failure failure;
    // The services that read these files may run as another user.
    if (const int error = error_of(::fchmod(file.get(), 0644))) {
        failure = Failure::of_call("fchmod", name.data(), error);
    } else if (!write_all(file.get(), bytes)) {
        // Saved at once, before building the failure's strings can change errno.
        const int write_error = errno;
        failure = Failure::of_call("write", name.data(), write_error);
    } else if (const int sync_error = durable ? error_of(::fsync(file.get())) : 0) {
        failure = Failure::of_call("fsync", name.data(), sync_error);
    }
    file.reset();
    if (!failure.failed()) {
        if (const int error = error_of(::rename(name.data(), path.c_str()))) {
            failure = Failure::of_call("rename to", path, error);
        }
    }
    if (failure.failed()) {
        ::unlink(name.data());
        return failure;
    }
    // A failure from here comes after the rename: path already holds the new bytes, but they may
    // not survive a power cut.
    return durable ? sync_directory_of(path) : Failure();
}

}  // namespace

Failure prepare_own_directory(const std::string& dir, mode_t mode)
{
    const int made = error_of(::mkdir(dir.c_str(), mode));
    if (made == 0) {
        // The umask may have narrowed the mode.
        if (const int error = error_of(::chmod(dir.c_str(), mode))) {
            return Failure::of_call("chmod", dir, error);
        }
    } else if (made != EEXIST) {
        return Failure::of_call("mkdir", dir, made);
    }
    // lstat does not follow a link, so a link to a good directory is still refused. A directory
    // made just now passes through the same checks.
    struct stat info {};
    if (const int error = error_of(::lstat(dir.c_str(), &info))) {
        return Failure::of_call("lstat", dir, error);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Failure(dir + " is not a directory of the daemon's own");
    }
    return {};
}

Failure sync_to_storage(const std::string& path)
{
    // O_NOFOLLOW makes a link at path fail, and O_NONBLOCK keeps a FIFO from blocking the open. A
    // read-only descriptor is enough for fsync.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        return Failure::of_call("open", path, errno);
    }
    if (const int error = error_of(::fsync(file.get()))) {
        return Failure::of_call("fsync", path, error);
    }
    return sync_directory_of(path);
}

Failure write_file_replacing(const std::string& path, const std::string& bytes)
{
    return replace_file(path, bytes, false);
}

Failure write_file_durably(const std::string& path, const std::string& bytes)
{
    return replace_file(path, bytes, true);
}

// A squatted path fails every write alike: one line says so, not one a write.
bool FilePublisher::first_report(const std::string& fixed_path, const char* kind)
{
    const MutexLocker lock(mtx_);
    // insert reports true only for a new entry, so "moved" and "lost" are each logged once per
    // path.
    return reported_.insert(fixed_path + '\n' + kind).second;
}

std::string FilePublisher::publish_file(const std::string& fixed_path, const std::string& bytes)
{
    const Failure fixed = write_file_replacing(fixed_path, bytes);
    if (!fixed.failed()) {
        return fixed_path;
    }
    std::string private_path = private_path_for(fixed_path);
    // The services that read the files may run as another user.
    Failure failure = prepare_own_directory(k_runtime_dir, 0755);
    if (!failure.failed()) {
        failure = write_file_replacing(private_path, bytes);
        if (!failure.failed()) {
            if (first_report(fixed_path, "moved")) {
                logger()->debug("{} {}; written to {} instead", __func__, fixed.why(), private_path);
            }
            return private_path;
        }
    }
    if (first_report(fixed_path, "lost")) {
        logger()->debug("{} {}; {}; not written", __func__, fixed.why(), failure.why());
    }
    return "";
}

}  // namespace kuv
