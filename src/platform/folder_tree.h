// Working inside a folder tree without ever following a link: the reading
// and the deletion of export folders below the backup folder.
//
// Every operation starts from an open folder (OpenFolder) and works
// downwards from it, one name at a time; no path is resolved twice. A link
// (POSIX: a symbolic link; Windows: any reparse point, so symbolic links,
// junctions and mount points) is never entered: it is listed as a link and
// removed as itself, and what it points to is never touched.
//
// POSIX: the open folder is a descriptor; children are opened with
// openat(O_NOFOLLOW | O_DIRECTORY), looked at with fstatat(AT_SYMLINK_NOFOLLOW)
// and removed with unlinkat.
// Windows: the open folder is a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT and without FILE_SHARE_DELETE, so that while
// it is open it cannot be renamed or replaced by a link; every entry is
// opened the same way, its attributes read from the handle, and it is
// removed through that handle (FileDispositionInfo). A folder is held open
// this way while the walk is below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/sha256.h"

namespace tolm::platform {

enum class EntryType { File, Folder, Link, Other };

struct TreeEntry {
    // A name inside the folder (list), or a '/'-separated path below it
    // (listTree).
    std::string name;
    EntryType type = EntryType::Other;
    // File: its size. Link: its own size (POSIX: the length of its target
    // text; Windows: 0). Folder, Other: 0.
    std::int64_t size = 0;
    bool operator==(const TreeEntry&) const = default;
};

// The size and SHA-256 of a file as read from start to end.
struct FileHash {
    std::int64_t size = 0;
    Sha256Digest sha256{};
    bool operator==(const FileHash&) const = default;
};

class OpenFolder {
  public:
    // Opens the folder at `path`. `path` itself may pass through links (the
    // backup folder is the administrator's choice); nothing below it does.
    static Result<OpenFolder> open(const std::string& path);

    // Opens the real folder `name` directly inside this one. Fails with
    // "<path> is a link" for a link and "<path> is not a folder" for
    // anything else that is not a folder.
    Result<OpenFolder> openFolder(std::string_view name) const;

    // The entries of this folder ("." and ".." left out), each as itself,
    // in the order the file system lists them.
    Result<std::vector<TreeEntry>> list() const;

    // The content of the regular file `name` (not a link) inside this
    // folder. Fails when it is larger than `cap` bytes, without reading it.
    Result<std::string> readFile(std::string_view name, std::size_t cap) const;

    // The size and SHA-256 of the regular file `name` (not a link) inside
    // this folder, read through a buffer of fixed size (kHashBufferBytes),
    // so the memory used does not grow with the file. Fails as readFile
    // does for a link or anything that is not a regular file, and with
    // "cannot read <path>: <reason>" when a read fails. With `cancel`, a
    // cancelled token ends it between two reads with an error of kind
    // Cancelled.
    Result<FileHash> hashFile(std::string_view name, const CancelToken* cancel = nullptr) const;
    static constexpr std::size_t kHashBufferBytes = std::size_t{1} << 20;

    // Replaces the file `name` inside this folder crash-safely (a temporary
    // file beside it, renamed over it); a link at `name` is replaced, not
    // followed.
    Status replaceFile(std::string_view name, std::string_view bytes) const;

    // Removes the entry `name` of this folder: a file or a link as itself, a
    // real folder with everything below it (links inside removed as
    // themselves). A read-only file is removed too. The first entry that
    // cannot be removed ends the walk with "cannot remove <path>: <reason>";
    // what was removed until then stays removed.
    Status removeTree(std::string_view name) const;

    // Removes `name` when it is an empty real folder; fails for anything
    // else (a folder that is not empty, a link, a file).
    Status removeEmptyFolder(std::string_view name) const;

    // The folder's path, for messages, and the path of an entry inside it.
    const std::string& path() const { return path_; }
    std::string childPath(std::string_view name) const;

    // The separator childPath puts between the folder and the name.
    static const char kFolderSeparator;

    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();

  private:
    OpenFolder(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void close() noexcept;

    std::intptr_t handle_ = -1;  // descriptor (POSIX) or HANDLE (Windows); -1: none
    std::string path_;
};

// True when `name` can only mean an entry directly inside a folder: not
// empty, not "." or "..", no separator ('/' or '\\') and no NUL. The
// operations above refuse any other name.
bool isPlainName(std::string_view name);

// Every entry below `folder` that is not a folder (files, links and other
// entries), with '/'-separated paths relative to `folder`, sorted by path.
// Links are listed, never entered.
Result<std::vector<TreeEntry>> listTree(const OpenFolder& folder);

}  // namespace tolm::platform
