#include "platform/os_error_posix.h"

#include <errno.h>
#include <string.h>

#include <fmt/format.h>

namespace tolm::platform {

namespace {
// strerror_r comes in two shapes depending on the C library's feature macros;
// overloads pick whichever this build has.
[[maybe_unused]] std::string fromStrerror(int rc, const char* buf, int code) {
    if (rc != 0) return fmt::format("error {}", code);
    return buf;
}
[[maybe_unused]] std::string fromStrerror(const char* text, const char*, int code) {
    return text != nullptr ? std::string(text) : fmt::format("error {}", code);
}
}  // namespace

std::string posixErrorText(int code) {
    char buf[256] = {};
    return fromStrerror(strerror_r(code, buf, sizeof buf), buf, code);
}

Error posixError(std::string_view what, int code) {
    // A missing entry, or a file where a folder of the path should be.
    const ErrorKind kind = code == ENOENT || code == ENOTDIR ? ErrorKind::NotFound : ErrorKind::IO;
    return Error(kind, fmt::format("{}: {}", what, posixErrorText(code)));
}

}  // namespace tolm::platform
