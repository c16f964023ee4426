// Writing the files the daemon publishes under /tmp, where anyone may plant a
// symbolic link in their place, or something that cannot be replaced at all.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

#include "parlomat/base/failure.h"
#include "parlomat/base/mutex.h"

namespace kuv {

// The daemon's own directory, where no one else may write: systemd makes it
// for the unit (RuntimeDirectory=parlomat); the daemon makes it when it runs
// without systemd.
constexpr const char* k_runtime_dir = "/run/parlomat";

// None when `dir` is a directory of the daemon's own that no one else may
// write in, made now with `mode` if missing (its parent must exist);
// otherwise why it is not: a link, a file, another user's directory, or one
// that others may write in.
Failure prepare_own_directory(const std::string& dir, mode_t mode);

// Replaces the contents of path with bytes, creating the file if needed.
// Writes a temporary file in the same directory and renames it over path, so
// a symbolic link planted at path is never followed and a reader never sees a
// half-written file. The rename replaces a link of the daemon's own user; in
// the sticky /tmp one of another user stays, the rename fails with EPERM and
// the failure says so (the temporary file is removed).
Failure write_file_replacing(const std::string& path, const std::string& bytes);
// The same, and durable: the bytes reach the storage before the rename, and
// the rename before the return, so that after a power cut path holds either
// its old bytes or the new ones, never a part or nothing.
Failure write_file_durably(const std::string& path, const std::string& bytes);

// What write_file_replacing left at path reaches the storage: the file, then
// the folder that names it. For a writer that must not wait for the flash:
// it replaces the file at once and has this done on another thread.
Failure sync_to_storage(const std::string& path);

// Publishes the files that other programs read under fixed /tmp paths, and
// remembers which failures it has logged. Thread-safe.
class FilePublisher {
public:
    // Writes bytes to fixed_path, a path under /tmp that other programs read.
    // When something there cannot be replaced (a directory, another user's
    // file or link in the sticky /tmp), writes them to the same name in
    // k_runtime_dir instead and returns that path: the player, which is
    // handed the path, still plays the speech; a reader that only knows
    // fixed_path (the client id's) finds the squatter's file there, not ours.
    // Returns empty when neither could be written; the speech then falls
    // back to a default prompt. Each kind of failure is logged once per path
    // in the publisher's life.
    std::string publish_file(const std::string& fixed_path, const std::string& bytes) EXCLUDES(mtx_);

private:
    // The record names mtx_ in its lock order.
    friend struct app_data;

    bool first_report(const std::string& fixed_path, const char* kind) EXCLUDES(mtx_);

    Mutex mtx_;  // a leaf: guards reported_, held for the look-up alone
    std::set<std::string> reported_ GUARDED_BY(mtx_);
};

}  // namespace kuv
