/*
 * Widens the mode along with the path, since _wfopen takes both wide.
 */
#include "platform/file_open.h"

#include "platform/wide_windows.h"

namespace tolm::platform {
std::FILE* openFileUtf8(const std::string& path, const char* mode) {
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}
}  // namespace tolm::platform
