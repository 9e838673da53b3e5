#pragma once

#include <cstdio>
#include <string>

namespace tolm::platform {

// fopen with a UTF-8 path (on Windows through the wide-character API).
std::FILE* openFileUtf8(const std::string& path, const char* mode);

}  // namespace tolm::platform
