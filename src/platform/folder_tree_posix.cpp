#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "platform/folder_tree.h"
#include "platform/os_error_posix.h"

namespace tolm::platform {

const char OpenFolder::kFolderSeparator = '/';

namespace {

Error badName(std::string_view name) {
    return Error(fmt::format("not a name inside a folder: \"{}\"", name));
}

EntryType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISDIR(mode)) return EntryType::Folder;
    if (S_ISLNK(mode)) return EntryType::Link;
    return EntryType::Other;
}

// Opens the real folder `name` inside `dirFd`; -1 with errno set otherwise
// (ENOTDIR or ELOOP for anything that is not a real folder).
int openChildFolder(int dirFd, const char* name) {
    for (;;) {
        int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Removes everything inside the open folder `fd` (not closed here). What
// appears meanwhile makes the removal of the folder itself fail.
Status removeContent(int fd, const std::string& path) {
    {
        int listFd = ::dup(fd);
        if (listFd < 0) return fail(posixError(fmt::format("cannot read {}", path), errno));
        DIR* dir = ::fdopendir(listFd);
        if (!dir) {
            int err = errno;
            ::close(listFd);
            return fail(posixError(fmt::format("cannot read {}", path), err));
        }
        ::rewinddir(dir);
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (!e) {
                int err = errno;
                if (err != 0) {
                    ::closedir(dir);
                    return fail(posixError(fmt::format("cannot read {}", path), err));
                }
                break;
            }
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            names.emplace_back(n);
        }
        ::closedir(dir);
        for (const auto& n : names) {
            std::string child = path + "/" + n;
            int sub = openChildFolder(fd, n.c_str());
            if (sub >= 0) {
                Status s = removeContent(sub, child);
                ::close(sub);
                if (!s) return s;
                if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                    return fail(posixError(fmt::format("cannot remove {}", child), errno));
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP && errno != ENOENT)
                return fail(posixError(fmt::format("cannot remove {}", child), errno));
            // A file, a link (removed as itself) or anything else that is no
            // real folder.
            if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT)
                return fail(posixError(fmt::format("cannot remove {}", child), errno));
        }
    }
    return ok();
}

// Opens the regular file `name` inside `dirFd` for reading, with its status
// in `st`: not through a link, and (O_NONBLOCK) without hanging on a pipe put
// in the file's place. `child` names the file in messages.
Result<int> openRegularFile(int dirFd, const std::string& name, const std::string& child,
                            struct stat& st) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP) return failf("{} is a link", child);
        return fail(posixError(fmt::format("cannot open {}", child), err));
    }
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(posixError(fmt::format("cannot read {}", child), err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failf("{} is not a regular file", child);
    }
    return fd;
}

}  // namespace

Result<OpenFolder> OpenFolder::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(posixError(fmt::format("cannot open {}", path), errno));
    return OpenFolder(fd, path);
}

Result<OpenFolder> OpenFolder::openFolder(std::string_view name) const {
    if (!isPlainName(name)) return fail(badName(name));
    const std::string n(name);
    const std::string child = childPath(name);
    int fd = openChildFolder(static_cast<int>(handle_), n.c_str());
    if (fd >= 0) return OpenFolder(fd, child);
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) {
        struct stat st {};
        if (::fstatat(static_cast<int>(handle_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return failf("{} is a link", child);
        return failf("{} is not a folder", child);
    }
    return fail(posixError(fmt::format("cannot open {}", child), err));
}

Result<std::vector<TreeEntry>> OpenFolder::list() const {
    int listFd = ::dup(static_cast<int>(handle_));
    if (listFd < 0) return fail(posixError(fmt::format("cannot read {}", path_), errno));
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        int err = errno;
        ::close(listFd);
        return fail(posixError(fmt::format("cannot read {}", path_), err));
    }
    ::rewinddir(dir);
    std::vector<TreeEntry> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            int err = errno;
            ::closedir(dir);
            if (err != 0) return fail(posixError(fmt::format("cannot read {}", path_), err));
            return out;
        }
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::fstatat(static_cast<int>(handle_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            if (err == ENOENT) continue;  // gone since the listing
            ::closedir(dir);
            return fail(posixError(fmt::format("cannot read {}", childPath(n)), err));
        }
        TreeEntry entry;
        entry.name = std::string(n);
        entry.type = typeOf(st.st_mode);
        if (entry.type == EntryType::File || entry.type == EntryType::Link)
            entry.size = static_cast<std::int64_t>(st.st_size);
        out.push_back(std::move(entry));
    }
}

Result<std::string> OpenFolder::readFile(std::string_view name, std::size_t cap) const {
    if (!isPlainName(name)) return fail(badName(name));
    const std::string child = childPath(name);
    struct stat st {};
    auto opened = openRegularFile(static_cast<int>(handle_), std::string(name), child, st);
    if (!opened) return fail(opened.error());
    const int fd = *opened;
    if (static_cast<std::uint64_t>(st.st_size) > cap) {
        ::close(fd);
        return failf("{} is larger than {} bytes", child, cap);
    }
    std::string out;
    out.resize(cap + 1);
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int err = errno;
            ::close(fd);
            return fail(posixError(fmt::format("cannot read {}", child), err));
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (got > cap) return failf("{} is larger than {} bytes", child, cap);
    out.resize(got);
    return out;
}

Result<FileHash> OpenFolder::hashFile(std::string_view name, const CancelToken* cancel) const {
    if (!isPlainName(name)) return fail(badName(name));
    const std::string child = childPath(name);
    struct stat st {};
    auto opened = openRegularFile(static_cast<int>(handle_), std::string(name), child, st);
    if (!opened) return fail(opened.error());
    const int fd = *opened;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kHashBufferBytes]);
    Sha256 hash;
    FileHash out;
    for (;;) {
        if (cancel && cancel->cancelled())
            return fail(
                Error(ErrorKind::Cancelled, fmt::format("the hashing of {} was cancelled", child)));
        ssize_t r = ::read(fd, buffer.get(), kHashBufferBytes);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(posixError(fmt::format("cannot read {}", child), errno));
        if (r == 0) break;
        hash.update(buffer.get(), static_cast<std::size_t>(r));
        out.size += r;
    }
    out.sha256 = hash.finish();
    return out;
}

Status OpenFolder::replaceFile(std::string_view name, std::string_view bytes) const {
    if (!isPlainName(name)) return fail(badName(name));
    static std::atomic<unsigned long> counter{0};
    const int dirFd = static_cast<int>(handle_);
    const std::string n(name);
    const std::string tmp = fmt::format("{}.tmp-{}-{}", n, ::getpid(), counter.fetch_add(1));
    int fd =
        ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(posixError(fmt::format("cannot create {}", childPath(tmp)), errno));
    auto abandon = [&](std::string_view what, int err) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return fail(posixError(what, err));
    };
    for (size_t done = 0; done < bytes.size();) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return abandon(fmt::format("cannot write {}", childPath(tmp)), errno);
        done += static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0) return abandon(fmt::format("cannot write {}", childPath(tmp)), errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR)
        return abandon(fmt::format("cannot write {}", childPath(tmp)), errno);
    if (::renameat(dirFd, tmp.c_str(), dirFd, n.c_str()) != 0)
        return abandon(fmt::format("cannot replace {}", childPath(name)), errno);
    ::fsync(dirFd);
    return ok();
}

Status OpenFolder::removeTree(std::string_view name) const {
    if (!isPlainName(name)) return fail(badName(name));
    const int dirFd = static_cast<int>(handle_);
    const std::string n(name);
    const std::string child = childPath(name);
    int sub = openChildFolder(dirFd, n.c_str());
    if (sub >= 0) {
        Status s = removeContent(sub, child);
        ::close(sub);
        if (!s) return s;
        if (::unlinkat(dirFd, n.c_str(), AT_REMOVEDIR) != 0)
            return fail(posixError(fmt::format("cannot remove {}", child), errno));
        return ok();
    }
    if (errno != ENOTDIR && errno != ELOOP)
        return fail(posixError(fmt::format("cannot remove {}", child), errno));
    if (::unlinkat(dirFd, n.c_str(), 0) != 0)
        return fail(posixError(fmt::format("cannot remove {}", child), errno));
    return ok();
}

Status OpenFolder::removeEmptyFolder(std::string_view name) const {
    if (!isPlainName(name)) return fail(badName(name));
    const std::string n(name);
    // rmdir removes an empty real folder only: never a link, never content.
    if (::unlinkat(static_cast<int>(handle_), n.c_str(), AT_REMOVEDIR) == 0) return ok();
    return fail(posixError(fmt::format("cannot remove {}", childPath(name)), errno));
}

void OpenFolder::close() noexcept {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

}  // namespace tolm::platform
