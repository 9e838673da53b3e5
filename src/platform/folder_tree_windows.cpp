#include <windows.h>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/folder_tree.h"
#include "platform/os_error_windows.h"
#include "platform/wide_windows.h"

namespace tolm::platform {

const char OpenFolder::kFolderSeparator = '\\';

namespace {

// Without FILE_SHARE_DELETE: while a handle opened so is open, nobody can
// rename, delete or replace (by a junction, say) what it names.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Never through a link: a reparse point is opened as itself.
constexpr DWORD kOpenAsItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

Error badName(std::string_view name) {
    return Error(fmt::format("not a name inside a folder: \"{}\"", name));
}

HANDLE asHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

bool isLink(DWORD attrs) {
    return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool isRealFolder(DWORD attrs) {
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink(attrs);
}

bool notFound(DWORD err) {
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// Opens `path` as itself with `access`; INVALID_HANDLE_VALUE and the error
// in GetLastError otherwise.
HANDLE openAsItself(const std::string& path, DWORD access, DWORD share = kShareNoDelete) {
    return CreateFileW(widen(path).c_str(), access, share, nullptr, OPEN_EXISTING, kOpenAsItself,
                       nullptr);
}

// The names inside the folder `path` (held open by the caller, so that the
// path names the same folder throughout), with the attributes and sizes the
// listing gives.
Result<std::vector<WIN32_FIND_DATAW>> listNames(const std::string& path) {
    std::wstring pattern = widen(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    std::vector<WIN32_FIND_DATAW> out;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return out;
        return fail(windowsError(fmt::format("cannot read {}", path), err));
    }
    for (;;) {
        const wchar_t* n = data.cFileName;
        const bool dot = n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0));
        if (!dot) out.push_back(data);
        if (!FindNextFileW(h, &data)) {
            DWORD err = GetLastError();
            FindClose(h);
            if (err != ERROR_NO_MORE_FILES)
                return fail(windowsError(fmt::format("cannot read {}", path), err));
            return out;
        }
    }
}

// Marks the entry open as `h` for deletion; it goes when `h` is closed. A
// read-only file is made writable first (the deletion fails otherwise).
Status deleteByHandle(HANDLE h, DWORD attrs, const std::string& path) {
    if (attrs & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO del{};
    del.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del))
        return fail(windowsError(fmt::format("cannot remove {}", path), GetLastError()));
    return ok();
}

// Removes the entry at `path`, whose folder the caller holds open.
Status removeEntry(const std::string& path) {
    HANDLE h = openAsItself(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                                      FILE_LIST_DIRECTORY | SYNCHRONIZE);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (notFound(err)) return ok();
        return fail(windowsError(fmt::format("cannot remove {}", path), err));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        DWORD err = GetLastError();
        CloseHandle(h);
        return fail(windowsError(fmt::format("cannot remove {}", path), err));
    }
    if (isRealFolder(info.dwFileAttributes)) {
        // Held open (no FILE_SHARE_DELETE) while its content goes.
        auto names = listNames(path);
        if (!names) {
            CloseHandle(h);
            return fail(names.error());
        }
        for (const auto& data : *names) {
            if (Status s = removeEntry(path + "\\" + narrow(data.cFileName)); !s) {
                CloseHandle(h);
                return s;
            }
        }
    }
    Status s = deleteByHandle(h, info.dwFileAttributes, path);
    CloseHandle(h);
    return s;
}

}  // namespace

Result<OpenFolder> OpenFolder::open(const std::string& path) {
    HANDLE h =
        CreateFileW(widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareNoDelete,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail(windowsError(fmt::format("cannot open {}", path), GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return failf("{} is not a folder", path);
    }
    return OpenFolder(reinterpret_cast<std::intptr_t>(h), path);
}

Result<OpenFolder> OpenFolder::openFolder(std::string_view name) const {
    if (!isPlainName(name)) return fail(badName(name));
    const std::string child = childPath(name);
    HANDLE h = openAsItself(child, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    if (h == INVALID_HANDLE_VALUE)
        return fail(windowsError(fmt::format("cannot open {}", child), GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        DWORD err = GetLastError();
        CloseHandle(h);
        return fail(windowsError(fmt::format("cannot open {}", child), err));
    }
    if (isLink(info.dwFileAttributes)) {
        CloseHandle(h);
        return failf("{} is a link", child);
    }
    if (!isRealFolder(info.dwFileAttributes)) {
        CloseHandle(h);
        return failf("{} is not a folder", child);
    }
    return OpenFolder(reinterpret_cast<std::intptr_t>(h), child);
}

Result<std::vector<TreeEntry>> OpenFolder::list() const {
    auto names = listNames(path_);
    if (!names) return fail(names.error());
    std::vector<TreeEntry> out;
    out.reserve(names->size());
    for (const auto& data : *names) {
        TreeEntry e;
        e.name = narrow(data.cFileName);
        const DWORD attrs = data.dwFileAttributes;
        if (isLink(attrs)) {
            e.type = EntryType::Link;
        } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
            e.type = EntryType::Folder;
        } else {
            e.type = EntryType::File;
            e.size = static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
        }
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::string> OpenFolder::readFile(std::string_view name, std::size_t cap) const {
    if (!isPlainName(name)) return fail(badName(name));
    const std::string child = childPath(name);
    HANDLE h =
        openAsItself(child, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h == INVALID_HANDLE_VALUE)
        return fail(windowsError(fmt::format("cannot open {}", child), GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        DWORD err = GetLastError();
        CloseHandle(h);
        return fail(windowsError(fmt::format("cannot read {}", child), err));
    }
    if (isLink(info.dwFileAttributes)) {
        CloseHandle(h);
        return failf("{} is a link", child);
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        CloseHandle(h);
        return failf("{} is not a regular file", child);
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > cap) {
        CloseHandle(h);
        return failf("{} is larger than {} bytes", child, cap);
    }
    std::string out;
    out.resize(cap + 1);
    size_t got = 0;
    while (got < out.size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 20));
        if (!ReadFile(h, out.data() + got, want, &n, nullptr)) {
            DWORD err = GetLastError();
            CloseHandle(h);
            return fail(windowsError(fmt::format("cannot read {}", child), err));
        }
        if (n == 0) break;
        got += n;
    }
    CloseHandle(h);
    if (got > cap) return failf("{} is larger than {} bytes", child, cap);
    out.resize(got);
    return out;
}

Status OpenFolder::replaceFile(std::string_view name, std::string_view bytes) const {
    if (!isPlainName(name)) return fail(badName(name));
    // This folder is held open without FILE_SHARE_DELETE: the path names it
    // for as long as the replacement takes.
    return writeFileAtomically(childPath(name), bytes);
}

Status OpenFolder::removeTree(std::string_view name) const {
    if (!isPlainName(name)) return fail(badName(name));
    return removeEntry(childPath(name));
}

Status OpenFolder::removeEmptyFolder(std::string_view name) const {
    if (!isPlainName(name)) return fail(badName(name));
    const std::string child = childPath(name);
    HANDLE h = openAsItself(child, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    if (h == INVALID_HANDLE_VALUE)
        return fail(windowsError(fmt::format("cannot remove {}", child), GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || !isRealFolder(info.dwFileAttributes)) {
        CloseHandle(h);
        return failf("cannot remove {}: not a folder", child);
    }
    if (auto names = listNames(child); !names || !names->empty()) {
        CloseHandle(h);
        return failf("cannot remove {}: the folder is not empty", child);
    }
    Status s = deleteByHandle(h, info.dwFileAttributes, child);
    CloseHandle(h);
    return s;
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

OpenFolder::~OpenFolder() {
    close();
}

void OpenFolder::close() noexcept {
    if (handle_ != -1) CloseHandle(asHandle(handle_));
    handle_ = -1;
}

}  // namespace tolm::platform
