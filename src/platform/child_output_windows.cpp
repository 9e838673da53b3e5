#include "platform/child_output.h"

#include <windows.h>

#include <climits>

#include "platform/wide_windows.h"

namespace tolm::platform {

namespace {

// `bytes` read as the OEM code page, the code page of the console that a
// child started with CREATE_NO_WINDOW gets. Should the conversion fail (a
// code page Windows cannot convert), code page 850 stands in for it.
std::string decodeOemCodePage(std::string_view bytes) {
    if (bytes.size() > INT_MAX) return decodeCodePage850(bytes);
    const UINT codePage = GetOEMCP();
    const int size = static_cast<int>(bytes.size());
    const int wide = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    if (wide <= 0) return decodeCodePage850(bytes);
    std::wstring text(static_cast<size_t>(wide), L'\0');
    if (MultiByteToWideChar(codePage, 0, bytes.data(), size, text.data(), wide) != wide)
        return decodeCodePage850(bytes);
    return narrow(text);
}

}  // namespace

std::string consoleOutputToUtf8(std::string_view bytes) {
    return utf8OrDecoded(bytes, decodeOemCodePage);
}

}  // namespace tolm::platform
