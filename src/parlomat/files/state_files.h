// Small numbers the daemon keeps across restarts in its state directory (the
// unit's StateDirectory=), each in a file of its own that holds its decimal
// digits and a line feed.
#pragma once

#include <optional>
#include <string>

namespace kuv {

constexpr const char* k_state_dir = "/var/lib/parlomat";

// The number kept in `path` when it lies within [min, max]; nothing when
// there is no file. Anything else is logged under `caller` and ignored.
// Temporary files that a write killed half-way left beside it are removed.
std::optional<int> read_kept_number(const char* caller, const std::string& path, int min, int max);

// Writes `value` durably, replacing the file whole. One debug line under
// `caller` says that it was written, or why not.
bool keep_number(const char* caller, const std::string& path, int value);

}  // namespace kuv
