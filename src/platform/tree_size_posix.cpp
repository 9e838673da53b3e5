#include "platform/tree_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/os_error_posix.h"

namespace tolm::platform {
namespace {

Error readError(const std::string& path, int code) {
    return Error(fmt::format("cannot read {}: {}", path, posixErrorText(code)));
}

std::int64_t sizeOf(const struct stat& st) {
    return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Adds the sizes below the open folder `fd` (which this call closes) to
// `total`. `path` is the folder's path, extended in place for messages.
Status addFolder(int fd, std::string& path, std::int64_t& total) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int err = errno;
        close(fd);
        return fail(readError(path, err));
    }
    const size_t base = path.size();
    auto child = [&](const char* name) -> std::string& {
        path.resize(base);
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        return path;
    };
    Status result;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir);
        if (!e) {
            if (errno != 0) {
                int err = errno;
                path.resize(base);
                result = fail(readError(path, err));
            }
            break;
        }
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type != DT_DIR) {
            struct stat st;
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int err = errno;
                result = fail(readError(child(name), err));
                break;
            }
            isDir = S_ISDIR(st.st_mode);
            if (!isDir) {
                total += sizeOf(st);
                continue;
            }
        }
        int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            int err = errno;
            result = fail(readError(child(name), err));
            break;
        }
        child(name);
        result = addFolder(sub, path, total);
        if (!result) break;
    }
    if (result) path.resize(base);
    closedir(dir);
    return result;
}

}  // namespace

Result<std::int64_t> treeSize(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return fail(readError(path, errno));
    if (!S_ISDIR(st.st_mode)) return sizeOf(st);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(readError(path, errno));
    std::string walked = path;
    std::int64_t total = 0;
    if (auto s = addFolder(fd, walked, total); !s) return fail(s.error());
    return total;
}

}  // namespace tolm::platform
