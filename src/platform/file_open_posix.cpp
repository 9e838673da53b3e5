/*
 * Hands the path's bytes to fopen unchanged, with no conversion.
 */
#include "platform/file_open.h"

namespace tolm::platform {
std::FILE* openFileUtf8(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}
}  // namespace tolm::platform
