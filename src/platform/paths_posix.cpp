/*
 * Both lookups start with a 256-byte buffer and double it until the path fits, then cut it to the
 * path's length; other failures return an Error.
 */
#include "platform/paths.h"

#include <errno.h>
#include <unistd.h>

#include "platform/os_error_posix.h"

namespace tolm::platform {

Result<std::string> executablePath() {
    std::string buf(256, '\0');
    while (true) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::unexpected(posixError("cannot read /proc/self/exe", errno));
        // readlink truncates silently; a result that fills the buffer may be cut.
        if (static_cast<size_t>(n) < buf.size()) {
            // readlink writes no terminating null, so its count is the only length.
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

Result<std::string> currentDirectory() {
    std::string buf(256, '\0');
    while (true) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(buf.find('\0'));
            return buf;
        }
        // ERANGE means only that the buffer is too small: 256 becomes 512 and getcwd runs again.
        if (errno != ERANGE)
            return std::unexpected(posixError("cannot read the current folder", errno));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace tolm::platform
