// UTF-8 <-> UTF-16 for the Windows implementation files only.
#pragma once

#include <string>
#include <string_view>

namespace tolm::platform {
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
}  // namespace tolm::platform
