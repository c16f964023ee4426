/*
 * Reads, writes and lists files for tests. Reading goes through read_file_if_present(), and
 * read_file() turns a file that cannot be opened into empty text. That lets wait_for_lines() poll
 * a file that does not exist yet, and build_setting() return empty when there is no settings file.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tests/support/eventually.h"

namespace kuv::test {

std::optional<std::string> read_file_if_present(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string read_file(const std::string& path)
{
    return read_file_if_present(path).value_or(std::string());
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Flushing here brings out a failed open or write; the stream's destructor would not report
    // it.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string make_temp_dir(const std::string& prefix)
{
    // mkdtemp replaces the six X characters in place, so path then holds the real name.
    std::string path = prefix + "XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
        throw std::runtime_error("cannot create a directory from " + path);
    }
    return path;
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> wait_for_lines(const std::string& path, std::size_t count, std::chrono::milliseconds timeout)
{
    std::vector<std::string> lines;
    eventually(
        [&] {
            // Each poll reads the file from its start, so the lines of the previous poll must go.
            lines.clear();
            std::istringstream content(read_file(path));
            for (std::string line; std::getline(content, line);) {
                // getline reaches the end only when it finds no '\n': "a\nb" counts as one line,
                // "a\nb\n" as two.
                if (content.eof()) {
                    break;  // no line end yet: a line still being written
                }
                lines.push_back(line);
            }
            return lines.size() >= count;
        },
        timeout);
    return lines;
}

std::string build_setting(const std::string& build_dir, const std::string& name)
{
    std::istringstream settings(read_file(build_dir + "/sim-settings"));
    for (std::string line; std::getline(settings, line);) {
        // Comparing with the '=' included keeps "port" from matching a line "ports=1".
        if (line.compare(0, name.size() + 1, name + "=") == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return {};
}

}  // namespace kuv::test
