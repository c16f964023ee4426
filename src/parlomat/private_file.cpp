#include "private_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "unique_fd.h"
#include "write_all.h"

namespace kuv {

bool write_file_replacing(const std::string& path, const std::string& bytes)
{
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    // The services that read these files may run as another user.
    const bool ok = ::fchmod(file.get(), 0644) == 0 && write_all(file.get(), bytes);
    file.reset();
    if (!ok || ::rename(name.data(), path.c_str()) != 0) {
        ::unlink(name.data());
        return false;
    }
    return true;
}

}  // namespace kuv
