/*
 * Asks the system for a code's message, trims and converts it to UTF-8, then joins it to the
 * caller's text in an Error whose kind separates missing paths from other failures.
 */
#include "platform/os_error_windows.h"

#include <windows.h>

#include <fmt/format.h>

#include "platform/wide_windows.h"

namespace tolm::platform {

std::string windowsErrorText(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // buffer, hence the cast; LocalFree must release it.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer),
        0, nullptr);
    if (n == 0 || buffer == nullptr) {
        if (buffer != nullptr) LocalFree(buffer);
        return fmt::format("error {}", code);
    }
    std::wstring_view text(buffer, n);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'\t' || text.back() == L'.'))
        text.remove_suffix(1);
    // text still points into buffer, so the conversion has to come before LocalFree.
    std::string out = narrow(text);
    LocalFree(buffer);
    if (out.empty()) return fmt::format("error {}", code);
    return out;
}

Error windowsError(std::string_view what, unsigned long code) {
    const ErrorKind kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                               ? ErrorKind::NotFound
                               : ErrorKind::IO;
    return Error(kind, fmt::format("{}: {}", what, windowsErrorText(code)));
}

}  // namespace tolm::platform
