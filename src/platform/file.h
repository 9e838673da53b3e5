// Whole-file reads, crash-safe replacement of a file, and an exclusive lock
// between processes. Paths are UTF-8 text on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolm::platform {

// The whole content of the file at `path`. A failure is NotFound when no
// file exists there (a missing folder on the way counts as that too) and IO
// otherwise (no access, a folder at that path, an I/O error).
Result<std::string> readWholeFile(const std::string& path);

// Replaces the file at `path` by `bytes` so that a crash, a power cut or a
// full disk leaves either the old or the new content, never a mix: writes a
// temporary file "<path>.tmp-<process id>-<n>" in the same folder, flushes
// it to disk, renames it over `path` (POSIX: rename, then a flush of the
// folder; Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH, retried briefly while another program holds the
// file open) and removes the temporary file on any failure. A new file gets
// mode 0644 (less the umask); a replaced file keeps its mode. A symbolic
// link at `path` is replaced, not followed (pass linkTarget(path) to write
// through a link). The folder is not created. Safe
// to call from several threads; concurrent callers for one path get distinct
// temporary files and the last rename wins.
Status writeFileAtomically(const std::string& path, std::string_view bytes);

// The file that a write to `path` should replace so that a symbolic link at
// `path` stays a link: `path` itself when it is no link (or does not exist),
// else the end of its chain of links, a relative target counting from the
// link's folder. The end need not exist. Fails on a loop or a chain of more
// than 40 links, and on Windows when the link's target cannot be opened.
Result<std::string> linkTarget(const std::string& path);

// Creates a new file `path` holding `bytes` (mode 0644 less the umask). Fails
// when anything exists at `path`, a symbolic link included, without opening
// it (POSIX O_CREAT | O_EXCL, Windows CREATE_NEW), and sets `*exists`, when
// given, to whether that was the failure. A file it created but could not
// fill is removed again; nothing else is ever removed.
Status writeNewFile(const std::string& path, std::string_view bytes, bool* exists = nullptr);

// Removes temporary files that writeFileAtomically(path, ...) left behind
// when its process was killed. REQUIRES: no other writer of `path` is between
// creating and renaming its temporary file, i.e. every writer of `path`
// holds one FileLock while it writes and the caller holds it now.
void removeLeftoverTempFiles(const std::string& path);

// An exclusive lock held on the file `lockPath` (created when missing, never
// removed), shared by every process and every FileLock object: while one is
// held, acquire() for the same path blocks, also within the same process.
// POSIX: flock(); Windows: LockFileEx() on the whole file. The OS releases
// it when the process ends, however it ends.
class FileLock {
  public:
    // Blocks until the lock is held.
    static Result<FileLock> acquire(const std::string& lockPath);

    FileLock(FileLock&& other) noexcept : handle_(other.handle_), held_(other.held_) {
        other.held_ = false;
    }
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = other.handle_;
            held_ = other.held_;
            other.held_ = false;
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

  private:
    explicit FileLock(std::intptr_t handle) : handle_(handle), held_(true) {}
    void release() noexcept;

    std::intptr_t handle_ = 0;  // file descriptor (POSIX) or HANDLE (Windows)
    bool held_ = false;
};

}  // namespace tolm::platform
