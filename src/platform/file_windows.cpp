#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/file.h"
#include "platform/os_error_windows.h"
#include "platform/wide_windows.h"

namespace tolm::platform {

namespace {

// A read is sized ahead up to this much; a larger file grows the buffer.
constexpr LONGLONG kPresizeLimit = LONGLONG{256} << 20;

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    // Sharing everything lets a concurrent save rename over the file while it
    // is being read here.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return fail(windowsError(fmt::format("open {}", path), GetLastError()));
    }
    std::string out;
    // Sized ahead from the file's size: growing by doubling would hold the
    // old and the new buffer at once, twice the file, at the last step.
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size) && size.QuadPart > 0)
        out.reserve(static_cast<size_t>(std::min<LONGLONG>(size.QuadPart, kPresizeLimit)) + 1);
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD err = GetLastError();
            CloseHandle(h);
            Error e = windowsError(fmt::format("read {}", path), err);
            e.kind = ErrorKind::IO;
            return fail(std::move(e));
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
    static std::atomic<unsigned long> counter{0};
    const std::string tmp =
        fmt::format("{}.tmp-{}-{}", path, GetCurrentProcessId(), counter.fetch_add(1));
    const std::wstring wtmp = widen(tmp);
    const std::wstring wpath = widen(path);

    HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return fail(windowsError(fmt::format("open {}", tmp), err));
    }

    auto abandon = [&](std::string_view what, DWORD err) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        DeleteFileW(wtmp.c_str());
        return fail(windowsError(what, err));
    };

    for (size_t done = 0; done < bytes.size();) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
            const DWORD err = GetLastError();
            return abandon(fmt::format("write {}", tmp), err);
        }
        done += n;
    }
    if (!FlushFileBuffers(h)) {
        const DWORD err = GetLastError();
        return abandon(fmt::format("flush {}", tmp), err);
    }
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;

    // A virus scanner, indexer or editor may hold the old file open for a
    // moment without sharing delete access; the replacement then fails with
    // a sharing or access error that goes away on its own.
    DWORD err = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (MoveFileExW(wtmp.c_str(), wpath.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return ok();
        err = GetLastError();
        if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION &&
            err != ERROR_LOCK_VIOLATION)
            break;
        Sleep(50);
    }
    return abandon(fmt::format("rename {} {}", tmp, path), err);
}

Result<std::string> linkTarget(const std::string& path) {
    const std::wstring wpath = widen(path);
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return path;
    // The system follows the whole chain when it opens the link.
    HANDLE h = CreateFileW(wpath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return fail(windowsError(fmt::format("open the target of link {}", path), err));
    }
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = 0;
    for (;;) {
        n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0 || n < buf.size()) break;
        buf.resize(n + 1);
    }
    DWORD err = GetLastError();
    CloseHandle(h);
    if (n == 0) return fail(windowsError(fmt::format("resolve link {}", path), err));
    buf.resize(n);
    // The result has the long-path prefix: \\?\C:\x, or \\?\UNC\server\share\x.
    const std::wstring longPrefix = L"\\\\?\\";
    const std::wstring uncPrefix = L"\\\\?\\UNC\\";
    if (buf.rfind(uncPrefix, 0) == 0) {
        buf = L"\\\\" + buf.substr(uncPrefix.size());
    } else if (buf.rfind(longPrefix, 0) == 0) {
        buf = buf.substr(longPrefix.size());
    }
    return narrow(buf);
}

Status writeNewFile(const std::string& path, std::string_view bytes, bool* exists) {
    if (exists != nullptr) *exists = false;
    const std::wstring wpath = widen(path);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (exists != nullptr) *exists = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
        return fail(windowsError(fmt::format("open {}", path), err));
    }
    for (size_t done = 0; done < bytes.size();) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
            DWORD err = GetLastError();
            CloseHandle(h);
            DeleteFileW(wpath.c_str());
            return fail(windowsError(fmt::format("write {}", path), err));
        }
        done += n;
    }
    CloseHandle(h);
    return ok();
}

Result<FileLock> FileLock::acquire(const std::string& lockPath) {
    const std::wstring w = widen(lockPath);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A lock file made by another account may be read-only for this one;
    // LockFileEx works on a handle with read access as well.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(w.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return fail(windowsError(fmt::format("open {}", lockPath), err));
    }
    OVERLAPPED ov{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
        DWORD err = GetLastError();
        CloseHandle(h);
        return fail(windowsError(fmt::format("lock {}", lockPath), err));
    }
    return FileLock(reinterpret_cast<std::intptr_t>(h));
}

void FileLock::release() noexcept {
    if (!held_) return;
    held_ = false;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED ov{};
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
    CloseHandle(h);
}

}  // namespace tolm::platform
