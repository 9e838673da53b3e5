#include <windows.h>

#include <fmt/format.h>

#include <memory>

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

// Opens `path` as itself with `access`; INVALID_HANDLE_VALUE and the error
// in GetLastError otherwise.
HANDLE openAsItself(const std::string& path, DWORD access, DWORD share = kShareNoDelete) {
    return CreateFileW(widen(path).c_str(), access, share, nullptr, OPEN_EXISTING, kOpenAsItself,
                       nullptr);
}

struct RawEntry {
    std::wstring name;
    DWORD attrs = 0;
    std::int64_t size = 0;
};

// The entries of the folder open as `h` (with FILE_LIST_DIRECTORY), read
// through that handle from the start: never by path, so that the listing
// is of the folder held open and needs no second open of it.
Result<std::vector<RawEntry>> listHandle(HANDLE h, const std::string& path) {
    std::vector<RawEntry> out;
    constexpr size_t kBufferBytes = 64 * 1024;
    std::unique_ptr<LONGLONG[]> buffer(new LONGLONG[kBufferBytes / sizeof(LONGLONG)]);
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(h, cls, buffer.get(), kBufferBytes)) {
            DWORD err = GetLastError();
            if (err == ERROR_NO_MORE_FILES) return out;
            return fail(windowsError(fmt::format("cannot read {}", path), err));
        }
        cls = FileIdBothDirectoryInfo;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                out.push_back({std::move(name), info->FileAttributes,
                               static_cast<std::int64_t>(info->EndOfFile.QuadPart)});
            if (info->NextEntryOffset == 0) break;
            bytes += info->NextEntryOffset;
        }
    }
}

// The full path the system gives for what `h` is open on; empty when it
// gives none.
std::wstring finalPath(HANDLE h) {
    std::wstring out(512, L'\0');
    for (int tries = 0; tries < 2; ++tries) {
        DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n + 1);
    }
    return {};
}

// True when `child` is open on the entry `name` of the folder open as
// `parent` itself, not on something a link there leads to. A link that the
// system opened through instead of as itself (as Wine does with symbolic
// links) fails this.
bool isEntryItself(HANDLE parent, HANDLE child, const std::wstring& name) {
    std::wstring expected = finalPath(parent);
    const std::wstring got = finalPath(child);
    if (expected.empty() || got.empty()) return false;
    if (expected.back() != L'\\') expected += L'\\';
    expected += name;
    return CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), got.c_str(),
                                static_cast<int>(got.size()), TRUE) == CSTR_EQUAL;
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

// Opens the entry `name` of the folder open as `parent` (at `path`) as
// itself with `access`, and reads its information. Fails with "<path> is a
// link" when the system opened what a link leads to instead of the link.
Result<HANDLE> openEntry(HANDLE parent, const std::string& path, const std::wstring& name,
                         DWORD access, DWORD share, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = openAsItself(path, access, share);
    if (h == INVALID_HANDLE_VALUE) {
        return fail(windowsError(fmt::format("cannot open {}", path), GetLastError()));
    }
    if (!GetFileInformationByHandle(h, &info)) {
        DWORD err = GetLastError();
        CloseHandle(h);
        return fail(windowsError(fmt::format("cannot open {}", path), err));
    }
    if (!isEntryItself(parent, h, name)) {
        CloseHandle(h);
        return failf("{} is a link", path);
    }
    return h;
}

// Opens the regular file `name` of the folder open as `parent` (at `path`)
// for reading, as openEntry does; fails when it is a link or a folder.
Result<HANDLE> openRegularFile(HANDLE parent, const std::string& path, std::string_view name,
                               BY_HANDLE_FILE_INFORMATION& info) {
    auto opened = openEntry(parent, path, widen(name), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, info);
    if (!opened) return fail(opened.error());
    HANDLE h = *opened;
    if (isLink(info.dwFileAttributes)) {
        CloseHandle(h);
        return failf("{} is a link", path);
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        CloseHandle(h);
        return failf("{} is not a regular file", path);
    }
    return h;
}

// Removes the entry `name` of the folder open as `parent` (held by the
// caller) at `parentPath`.
Status removeEntry(HANDLE parent, const std::string& parentPath, const std::wstring& name) {
    const std::string path = parentPath + "\\" + narrow(name);
    BY_HANDLE_FILE_INFORMATION info{};
    auto opened = openEntry(
        parent, path, name,
        DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
        kShareNoDelete, info);
    if (!opened) {
        if (opened.error().isNotFound()) return ok();
        // Deleting through a handle open on what a link leads to would
        // delete that: the link stays.
        if (opened.error().message == path + " is a link")
            return failf("cannot remove {}: it is a link that cannot be opened as itself", path);
        return fail(opened.error());
    }
    HANDLE h = *opened;
    if (isRealFolder(info.dwFileAttributes)) {
        // Held open (no FILE_SHARE_DELETE) while its content goes.
        auto entries = listHandle(h, path);
        if (!entries) {
            CloseHandle(h);
            return fail(entries.error());
        }
        for (const auto& e : *entries) {
            if (Status s = removeEntry(h, path, e.name); !s) {
                CloseHandle(h);
                return s;
            }
        }
    }
    // A file, an emptied folder, or a link opened as itself (removed as
    // itself).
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
    BY_HANDLE_FILE_INFORMATION info{};
    auto h =
        openEntry(asHandle(handle_), child, widen(name),
                  FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareNoDelete, info);
    if (!h) return fail(h.error());
    if (isLink(info.dwFileAttributes)) {
        CloseHandle(*h);
        return failf("{} is a link", child);
    }
    if (!isRealFolder(info.dwFileAttributes)) {
        CloseHandle(*h);
        return failf("{} is not a folder", child);
    }
    return OpenFolder(reinterpret_cast<std::intptr_t>(*h), child);
}

Result<std::vector<TreeEntry>> OpenFolder::list() const {
    auto entries = listHandle(asHandle(handle_), path_);
    if (!entries) return fail(entries.error());
    std::vector<TreeEntry> out;
    out.reserve(entries->size());
    for (const auto& raw : *entries) {
        TreeEntry e;
        e.name = narrow(raw.name);
        if (isLink(raw.attrs)) {
            e.type = EntryType::Link;
        } else if (raw.attrs & FILE_ATTRIBUTE_DIRECTORY) {
            e.type = EntryType::Folder;
        } else {
            e.type = EntryType::File;
            e.size = raw.size;
        }
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::string> OpenFolder::readFile(std::string_view name, std::size_t cap) const {
    if (!isPlainName(name)) return fail(badName(name));
    const std::string child = childPath(name);
    BY_HANDLE_FILE_INFORMATION info{};
    auto opened = openRegularFile(asHandle(handle_), child, name, info);
    if (!opened) return fail(opened.error());
    HANDLE h = *opened;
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

Result<FileHash> OpenFolder::hashFile(std::string_view name, const CancelToken* cancel) const {
    if (!isPlainName(name)) return fail(badName(name));
    const std::string child = childPath(name);
    BY_HANDLE_FILE_INFORMATION info{};
    auto opened = openRegularFile(asHandle(handle_), child, name, info);
    if (!opened) return fail(opened.error());
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{*opened};
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kHashBufferBytes]);
    Sha256 hash;
    FileHash out;
    for (;;) {
        if (cancel && cancel->cancelled())
            return fail(
                Error(ErrorKind::Cancelled, fmt::format("the hashing of {} was cancelled", child)));
        DWORD n = 0;
        if (!ReadFile(closer.h, buffer.get(), static_cast<DWORD>(kHashBufferBytes), &n, nullptr))
            return fail(windowsError(fmt::format("cannot read {}", child), GetLastError()));
        if (n == 0) break;
        hash.update(buffer.get(), n);
        out.size += n;
    }
    out.sha256 = hash.finish();
    // The all-zero digest is the hash's own failure (see Sha256::finish).
    if (out.sha256 == Sha256Digest{}) return failf("cannot compute the SHA-256 of {}", child);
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
    return removeEntry(asHandle(handle_), path_, widen(name));
}

Status OpenFolder::removeEmptyFolder(std::string_view name) const {
    if (!isPlainName(name)) return fail(badName(name));
    const std::string child = childPath(name);
    BY_HANDLE_FILE_INFORMATION info{};
    auto opened = openEntry(asHandle(handle_), child, widen(name),
                            DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            kShareNoDelete, info);
    if (!opened) return failf("cannot remove {}", opened.error().message);
    HANDLE h = *opened;
    if (!isRealFolder(info.dwFileAttributes)) {
        CloseHandle(h);
        return failf("cannot remove {}: not a folder", child);
    }
    if (auto entries = listHandle(h, child); !entries || !entries->empty()) {
        CloseHandle(h);
        return failf("cannot remove {}: the folder is not empty", child);
    }
    Status s = deleteByHandle(h, info.dwFileAttributes, child);
    CloseHandle(h);
    return s;
}

void OpenFolder::close() noexcept {
    if (handle_ != -1) CloseHandle(asHandle(handle_));
    handle_ = -1;
}

}  // namespace tolm::platform
