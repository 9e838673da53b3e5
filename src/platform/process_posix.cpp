#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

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

// Everything the child needs, prepared before the fork: between fork and
// exec only async-signal-safe calls are allowed.
struct ChildPlan {
    const char* path;
    char* const* argv;
    int writeFd;   // becomes 1 and 2
    int reportFd;  // close-on-exec; an errno is written to it when the exec fails
    pid_t parent;  // for the parent-death check
};

[[noreturn]] void failChild(int reportFd, int err) {
    ssize_t n;
    do {
        n = ::write(reportFd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// Runs in the forked child.
[[noreturn]] void execChild(const ChildPlan& plan) {
    // A process group of its own, so a cancel ends everything it started.
    if (::setpgid(0, 0) != 0) failChild(plan.reportFd, errno);
#ifdef PR_SET_PDEATHSIG
    // Dies with the thread that started it (that thread waits for it, so in
    // practice: with this process).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(plan.reportFd, errno);
    if (::getppid() != plan.parent) ::_exit(127);  // the parent ended before the prctl
#endif
    // Default signal handling and nothing blocked, whatever this process
    // ignores (SIGPIPE) or blocks.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0) failChild(plan.reportFd, errno);
    if (::dup2(devnull, 0) < 0 || ::dup2(plan.writeFd, 1) < 0 || ::dup2(plan.writeFd, 2) < 0)
        failChild(plan.reportFd, errno);
    // Descriptors another thread opened without close-on-exec must not reach
    // the child either; the report pipe closes itself at the exec.
    if (::close_range(3, static_cast<unsigned>(plan.reportFd) - 1, 0) != 0 ||
        ::close_range(static_cast<unsigned>(plan.reportFd) + 1, ~0U, 0) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            if (fd != plan.reportFd) ::close(fd);
        }
    }
    ::execve(plan.path, plan.argv, environ);
    failChild(plan.reportFd, errno);
}

}  // namespace

Result<ProcessOutput> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 const CancelToken* cancel) {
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

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(posixError(what, errno));
    Fd reportRead(report[0]);
    Fd reportWrite(report[1]);
    if (auto s = raiseAboveStdio(reportWrite); !s) return std::unexpected(s.error());

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ChildPlan plan{path.c_str(), argv.data(), writeEnd.get(), reportWrite.get(), ::getpid()};

    // The group is killed only while its leader is unreaped (so its id
    // cannot have been reused); `alive` turns false under the lock before
    // the child is reaped.
    std::mutex killMu;
    bool alive = false;
    pid_t pid = -1;
    {
        std::lock_guard lock(killMu);
        pid = ::fork();
        if (pid == 0) execChild(plan);
        if (pid < 0) return std::unexpected(posixError(what, errno));
        alive = true;
    }
    // The parent sets the group too, so a cancel right after the fork
    // already reaches it.
    ::setpgid(pid, pid);
    reportWrite.reset();
    int execErr = 0;
    for (;;) {
        ssize_t n = ::read(reportRead.get(), &execErr, sizeof execErr);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof execErr)) execErr = 0;
        break;
    }
    reportRead.reset();
    if (execErr != 0) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(posixError(what, execErr));
    }

    auto killGroup = [&] {
        std::lock_guard lock(killMu);
        if (alive) ::kill(-pid, SIGKILL);
    };
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
    if (cancel != nullptr) onCancel.emplace(cancel->stopToken(), killGroup);
    writeEnd.reset();

    // The token's deadline is part of the wait: the output is read with
    // poll() up to it, and the group is killed when it passes.
    const bool hasDeadline = cancel != nullptr && cancel->deadline().has_value();
    const CancelToken::Deadline deadline =
        hasDeadline ? *cancel->deadline() : CancelToken::Deadline::max();
    ProcessOutput result;
    int readErrno = 0;
    char buf[65536];
    bool expired = false;
    while (true) {
        if (hasDeadline && !expired) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                killGroup();
                expired = true;
            } else {
                pollfd pfd{readEnd.get(), POLLIN, 0};
                int pr =
                    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
                if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
            }
        }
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

    // Wait for the end without reaping, so the group's id stays reserved
    // while anything the child left behind in it is killed.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) {
            const int err = errno;
            return std::unexpected(posixError(fmt::format("cannot wait for {}", program), err));
        }
    }
    {
        std::lock_guard lock(killMu);
        ::kill(-pid, SIGKILL);
        alive = false;
    }
    onCancel.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            const int err = errno;
            return std::unexpected(posixError(fmt::format("cannot wait for {}", program), err));
        }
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
