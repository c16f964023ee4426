// Small numbers the daemon keeps across restarts in its state directory (the
// unit's StateDirectory=), each in a file of its own that holds its decimal
// digits and a line feed.
#pragma once

#include <optional>
#include <string>

#include "parlomat/base/failure.h"

namespace kuv {

constexpr const char* k_state_dir = "/var/lib/parlomat";

// None when `dir` may hold the state: a directory of the daemon's own that
// no one else may write in (made if missing); otherwise why not. In another
// user's folder, one that others may write in, or through a link, someone
// else would decide what the next start finds.
Failure vet_state_dir(const std::string& dir);

// The number kept in `path` when it lies within [min, max]; nothing when
// there is no file. A link or anything but a regular file is not read.
// Anything else is logged under `caller` and ignored.
// Temporary files that a write killed half-way left beside it are removed.
std::optional<int> read_kept_number(const char* caller, const std::string& path, int min, int max);

// now: the write returns once the number is on the storage. later: it
// returns once the file is replaced, which a killed daemon's next start
// reads, and sync_to_storage (private_file.h) makes it durable later.
enum class Durability { now, later };

// Writes `value`, replacing the file whole. One debug line under `caller`
// says that it was written, or why not.
bool keep_number(const char* caller, const std::string& path, int value, Durability durability = Durability::now);

}  // namespace kuv
