/*
 * Reads, replaces, creates and locks files through raw descriptors. Opens, reads, writes and lock
 * waits that a signal interrupts are repeated, and errno is saved before cleanup calls can
 * overwrite it. Both writers create their file with O_EXCL, so the unlink after a later failure
 * removes a file they made themselves.
 */
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/file.h"
#include "platform/os_error_posix.h"

namespace tolm::platform {

namespace {

// A read is sized ahead up to this much; a larger file grows the buffer.
constexpr off_t kPresizeLimit = off_t{256} << 20;

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result is never empty and can be
// opened or joined to a name.
std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(posixError(fmt::format("open {}", path), errno));
    }
    std::string out;
    // Sized ahead from the file's size: growing by doubling would hold the
    // old and the new buffer at once, twice the file, at the last step.
    struct stat st {};
    // The size is only a hint: the loop below reads to end of file, so a file that grows meanwhile
    // or reports size 0 is still read whole.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, kPresizeLimit)) + 1);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            Error e = posixError(fmt::format("read {}", path), err);
            // The file was found and opened, so a failure from here on is IO whatever kind
            // posixError chose.
            e.kind = ErrorKind::IO;
            return fail(std::move(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
    static std::atomic<unsigned long> counter{0};
    // The process id separates processes and the shared counter separates calls within one, e.g.
    // "a.txt.tmp-123-0", then "a.txt.tmp-123-1". removeLeftoverTempFiles relies on the ".tmp-"
    // part.
    const std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter.fetch_add(1));

    int fd = openRetrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        return fail(posixError(fmt::format("open {}", tmp), err));
    }

    // Captures fd by reference: once it is -1 the close is skipped, since the number may by then
    // belong to a file another thread opened.
    auto abandon = [&](std::string_view what, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return fail(posixError(what, err));
    };

    struct stat old {};
    // fchmod ignores the umask, so the old permission bits carry over exactly; the mask strips the
    // file type from st_mode.
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);

    // write may take fewer bytes than asked, so each round continues after those already written.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            return abandon(fmt::format("write {}", tmp), err);
        }
        done += static_cast<size_t>(n);
    }
    // Must come before the rename, or a crash could leave the new name on content that never
    // reached the disk.
    if (::fsync(fd) != 0) {
        const int err = errno;
        return abandon(fmt::format("sync {}", tmp), err);
    }
    int rc = ::close(fd);
    fd = -1;
    // After EINTR the descriptor is treated as closed; the content was already flushed above.
    if (rc != 0 && errno != EINTR) {
        const int err = errno;
        return abandon(fmt::format("close {}", tmp), err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        return abandon(fmt::format("rename {} {}", tmp, path), err);
    }

    // The rename is durable only once the folder's entry is on disk. Some
    // file systems cannot flush a folder (EINVAL); the rename stands there.
    const std::string folder = folderOf(path);
    int dfd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        int syncRc = ::fsync(dfd);
        int err = errno;
        ::close(dfd);
        // The new content is already in place here, so this failure means the rename may not
        // survive a crash, not that the old file is still there.
        if (syncRc != 0 && err != EINVAL && err != ENOTSUP)
            return fail(posixError(fmt::format("sync {}", folder), err));
    }
    return ok();
}

Result<std::string> linkTarget(const std::string& path) {
    std::string at = path;
    // Forty links can be followed, and the last round only checks that the end is no link; a 41st
    // link falls through to ELOOP, as does a loop.
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        // readlink cuts a long target short without an error, so a full buffer counts as cut. A
        // 5-byte target gets 6 bytes: n = 5 is complete, while n = 6 doubles the buffer and reads
        // again.
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n;
        for (;;) {
            n = ::readlink(at.c_str(), target.data(), target.size());
            if (n < 0) {
                const int err = errno;
                return fail(posixError(fmt::format("read link {}", at), err));
            }
            if (static_cast<size_t>(n) < target.size()) break;
            target.resize(target.size() * 2);  // the link changed meanwhile
        }
        target.resize(static_cast<size_t>(n));
        // For a link "/a/l", target "b" becomes "/a/b" and "../b" becomes "/a/../b", which is left
        // for the system to resolve.
        if (target.empty() || target[0] != '/') target = folderOf(at) + "/" + target;
        at = target;
    }
    return fail(posixError(fmt::format("follow link {}", path), ELOOP));
}

Status writeNewFile(const std::string& path, std::string_view bytes, bool* exists) {
    if (exists != nullptr) *exists = false;
    int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        // Stays false for other failures, so a caller can tell a taken name from, say, a missing
        // folder.
        if (exists != nullptr) *exists = err == EEXIST;
        return fail(posixError(fmt::format("open {}", path), err));
    }
    auto abandon = [&](std::string_view what, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        return fail(posixError(what, err));
    };
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            return abandon(fmt::format("write {}", path), err);
        }
        done += static_cast<size_t>(n);
    }
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) {
        const int err = errno;
        return abandon(fmt::format("close {}", path), err);
    }
    return ok();
}

// A flock lock belongs to the open file, not the process. Each call opens the file anew, which is
// why two FileLock objects in one process exclude each other.
Result<FileLock> FileLock::acquire(const std::string& lockPath) {
    int fd = openRetrying(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A lock file made by another account may be read-only for this one;
    // flock() works on a read-only descriptor as well.
    if (fd < 0 && errno == EACCES) fd = openRetrying(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return fail(posixError(fmt::format("open {}", lockPath), err));
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return fail(posixError(fmt::format("lock {}", lockPath), err));
    }
    return FileLock(static_cast<std::intptr_t>(fd));
}

// A moved-from lock has held_ false and returns at once, so the descriptor is closed only by its
// last owner. The lock file stays: were it unlinked, a waiter could lock the old file while a
// newcomer locks a new one.
void FileLock::release() noexcept {
    if (!held_) return;
    held_ = false;
    int fd = static_cast<int>(handle_);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

}  // namespace tolm::platform
