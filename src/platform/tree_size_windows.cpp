#include <windows.h>

#include "platform/tree_size.h"

#include <fmt/format.h>

#include "platform/os_error_windows.h"
#include "platform/wide_windows.h"

namespace tolm::platform {
namespace {

Error readError(const std::wstring& path, DWORD code) {
    return Error(fmt::format("cannot read {}: {}", narrow(path), windowsErrorText(code)));
}

std::int64_t sizeOf(DWORD high, DWORD low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// Adds the sizes below the folder `path` to `total`. `path` is extended in
// place while the walk is below it.
Status addFolder(std::wstring& path, std::int64_t& total) {
    const size_t base = path.size();
    if (path.empty() || (path.back() != L'\\' && path.back() != L'/')) path += L'\\';
    const size_t sep = path.size();
    path += L'*';
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        path.resize(base);
        return fail(readError(path, err));
    }
    Status result;
    for (;;) {
        const wchar_t* name = data.cFileName;
        const bool dot = name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
        if (!dot) {
            const DWORD attrs = data.dwFileAttributes;
            // A reparse point (symbolic link, junction) is not followed.
            if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
                path.resize(sep);
                path += name;
                result = addFolder(path, total);
                if (!result) break;
            } else if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
                total += sizeOf(data.nFileSizeHigh, data.nFileSizeLow);
            }
        }
        if (!FindNextFileW(h, &data)) {
            DWORD err = GetLastError();
            if (err != ERROR_NO_MORE_FILES) {
                path.resize(base);
                result = fail(readError(path, err));
            }
            break;
        }
    }
    FindClose(h);
    if (result) path.resize(base);
    return result;
}

}  // namespace

Result<std::int64_t> treeSize(const std::string& path) {
    std::wstring wide = widen(path);
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info))
        return fail(readError(wide, GetLastError()));
    const DWORD attrs = info.dwFileAttributes;
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return sizeOf(info.nFileSizeHigh, info.nFileSizeLow);
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return std::int64_t{0};  // a link to a folder
    std::int64_t total = 0;
    if (auto s = addFolder(wide, total); !s) return fail(s.error());
    return total;
}

}  // namespace tolm::platform
