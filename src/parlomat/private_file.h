// Writing the files the daemon publishes under /tmp, where anyone may plant a
// symbolic link in their place.
#pragma once

#include <string>

namespace kuv {

// Replaces the contents of path with bytes, creating the file if needed.
// Writes a temporary file in the same directory and renames it over path, so
// a symbolic link planted at path is replaced, never followed, and a reader
// never sees a half-written file. Returns false when nothing was written.
bool write_file_replacing(const std::string& path, const std::string& bytes);

}  // namespace kuv
