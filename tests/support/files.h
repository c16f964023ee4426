// Files as tests read and write them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kuv::test {

// The whole file, byte for byte; nullopt when it cannot be opened.
std::optional<std::string> read_file_if_present(const std::string& path);
// The whole file, or empty when it cannot be opened.
std::string read_file(const std::string& path);
// Replaces the file's content; std::runtime_error when it cannot be written.
void write_file(const std::string& path, const std::string& content);

// A fresh directory named from `prefix` (a path ending in the name's start).
std::string make_temp_dir(const std::string& prefix = "/tmp/sim-test-");
// The names of the directory's entries, sorted.
std::vector<std::string> names_in(const std::string& dir);

// Polls until the file holds at least `count` complete lines; the lines
// found by then, which may be fewer when the deadline passed.
std::vector<std::string> wait_for_lines(const std::string& path, std::size_t count,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A value of the settings CMake wrote into a build tree (its sim-settings:
// the programs built there, the prompts and the speech service's port); empty
// when the tree has no such setting. The one place the tests learn where a
// build tree's programs are.
std::string build_setting(const std::string& build_dir, const std::string& name);

}  // namespace kuv::test
