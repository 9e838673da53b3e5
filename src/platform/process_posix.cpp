#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include <fmt/format.h>

#include "platform/os_error_posix.h"

extern char** environ;

namespace tolm::platform {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The first regular, executable file named `name` in an absolute folder of
// PATH. Empty and relative entries would make the outcome depend on the
// current folder, so they are skipped.
Result<std::string> findOnSearchPath(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return failf("cannot run {}: not found in the absolute folders of the search path", name);
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);  // never retried on EINTR: the descriptor is gone either way on Linux
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A descriptor numbered above the standard ones, so that a parent started
// with 0, 1 or 2 closed cannot have the pipe land on a slot the child's
// dup2 would then leave marked close-on-exec.
Status raiseAboveStdio(Fd& fd) {
    if (fd.get() > 2) return ok();
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(posixError("cannot create a pipe", errno));
    fd.reset(moved);
    return ok();
}

class SpawnSetup {
  public:
    SpawnSetup() {
        fileActionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (fileActionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attrOk_) ::posix_spawnattr_destroy(&attr_);
    }

    // 0 or an errno value.
    int prepare(int writeFd) {
        if (!fileActionsOk_ || !attrOk_) return ENOMEM;
        int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, writeFd, 1);
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, writeFd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors another thread opened without close-on-exec must not
        // reach the child either.
        if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
        if (rc != 0) return rc;
        // The child starts with default signal handling and nothing blocked,
        // whatever this process ignores (SIGPIPE) or blocks.
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
        if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
        if (rc == 0)
            rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        return rc;
    }

    const posix_spawn_file_actions_t* actions() const {
        return &actions_;
    }
    const posix_spawnattr_t* attr() const {
        return &attr_;
    }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool fileActionsOk_ = false;
    bool attrOk_ = false;
};

}  // namespace

Result<ProcessOutput> runProcess(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty()) return fail("cannot run a program without a name");
    std::string path = program;
    if (program.find('/') == std::string::npos) {
        auto found = findOnSearchPath(program);
        if (!found) return std::unexpected(found.error());
        path = *found;
    }
    const std::string what = fmt::format("cannot run {}", program);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(posixError(what, errno));
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    if (auto s = raiseAboveStdio(readEnd); !s) return std::unexpected(s.error());
    if (auto s = raiseAboveStdio(writeEnd); !s) return std::unexpected(s.error());

    SpawnSetup setup;
    if (int rc = setup.prepare(writeEnd.get()); rc != 0)
        return std::unexpected(posixError(what, rc));

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (rc != 0) return std::unexpected(posixError(what, rc));
    // Only the child may hold the write end now, so end of file means it
    // (and anything it left running with the pipe) has finished writing.
    writeEnd.reset();

    ProcessOutput result;
    int readErrno = 0;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            readErrno = errno;
            break;
        }
    }
    readEnd.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(posixError(fmt::format("cannot wait for {}", program), errno));
    }
    if (readErrno != 0)
        return std::unexpected(
            posixError(fmt::format("cannot read the output of {}", program), readErrno));
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    else
        result.exitCode = 1;
    return result;
}

}  // namespace tolm::platform
