// The POSIX stand-in for the service manager, for development and tests.
//
// The registration is a small JSON file "<name>.service" beside the
// registered executable, the running instance is recorded in "<name>.pid"
// beside it. A recorded process counts as the running service only while it
// is alive and its executable is the registered one, so a stale pid file, or
// a pid the system has since given to another program, reads as stopped.
#include "platform/service_host.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/file.h"
#include "platform/os_error_posix.h"

namespace tolm::platform {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long stop waits for the service to exit after SIGTERM.
constexpr auto kStopTimeout = 30s;
// How long start watches the new process before calling it started.
constexpr auto kStartConfirmDelay = 300ms;
constexpr auto kPollInterval = 50ms;

Result<std::string> runningExecutable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(posixError("cannot find the running executable", ec.value()));
    return pathString(p);
}

// The executable of process `pid`, empty when the process does not exist, is
// a zombie, or cannot be inspected.
std::string processExecutable(pid_t pid) {
    if (pid <= 0) return {};
    std::error_code ec;
    fs::path p = fs::read_symlink(u8path(fmt::format("/proc/{}/exe", pid)), ec);
    if (ec) return {};
    return pathString(p);
}

// One record on the pipe from the detached child to the parent.
struct SpawnReport {
    int kind;   // kSpawnPid, or the step that failed
    int value;  // the pid, or errno
};
enum : int { kSpawnPid = 1, kSpawnForkFailed, kSpawnSetupFailed, kSpawnExecFailed };

void reportToParent(int fd, int kind, int value) {
    SpawnReport r{kind, value};
    ssize_t n;
    do {
        n = ::write(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
}

// Starts `exe` without arguments as a daemon: in a session of its own, with
// "/" as working folder, the standard streams on /dev/null, no inherited
// descriptors, default signal handling, and not a child of this process (so
// it is never left a zombie here). Returns its pid once it has executed
// `exe`.
Result<pid_t> spawnDetached(const std::string& exe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(posixError("cannot create a pipe", errno));

    // Everything the children need is prepared here: between fork and exec
    // only async-signal-safe calls are allowed.
    std::string program = exe;
    char* argv[] = {program.data(), nullptr};
    struct rlimit lim {};
    int maxFd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        maxFd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536));

    pid_t first = ::fork();
    if (first < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(posixError("cannot start the service process", err));
    }
    if (first == 0) {
        ::close(fds[0]);
        int report = fds[1];
        if (::setsid() < 0) {
            reportToParent(report, kSpawnSetupFailed, errno);
            ::_exit(127);
        }
        pid_t second = ::fork();
        if (second < 0) {
            reportToParent(report, kSpawnForkFailed, errno);
            ::_exit(127);
        }
        if (second > 0) ::_exit(0);

        reportToParent(report, kSpawnPid, static_cast<int>(::getpid()));
        // The report pipe moves to descriptor 3 and every higher one is
        // closed; close-on-exec then ends the parent's wait at the exec.
        if (report != 3) {
            if (::dup2(report, 3) < 0) ::_exit(127);
            report = 3;
        }
        ::fcntl(report, F_SETFD, FD_CLOEXEC);
        if (::close_range(4, ~0U, 0) != 0)
            for (int fd = 4; fd < maxFd; ++fd) ::close(fd);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 ||
            ::dup2(devnull, 2) < 0) {
            reportToParent(report, kSpawnSetupFailed, errno);
            ::_exit(127);
        }
        if (devnull > 3) ::close(devnull);
        if (::chdir("/") != 0) {
            reportToParent(report, kSpawnSetupFailed, errno);
            ::_exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
        ::execv(argv[0], argv);
        reportToParent(report, kSpawnExecFailed, errno);
        ::_exit(127);
    }

    ::close(fds[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t pid = -1;
    Error failure;
    bool failed = false;
    for (;;) {
        SpawnReport r{};
        ssize_t n = ::read(fds[0], &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;
        if (r.kind == kSpawnPid) {
            pid = r.value;
        } else if (!failed) {
            failed = true;
            const char* step = r.kind == kSpawnExecFailed ? "cannot run {}"
                                                          : "cannot start the service process {}";
            failure = posixError(fmt::format(fmt::runtime(step), exe), r.value);
        }
    }
    ::close(fds[0]);
    if (failed) return fail(failure);
    if (pid <= 0) return failf("cannot start the service process {}", exe);
    return pid;
}

// The signal handler's only work: one byte into the pipe that run() waits
// on. write() is async-signal-safe; errno is kept for the interrupted code.
std::atomic<int> gStopPipe{-1};

extern "C" void onStopSignal(int) {
    int saved = errno;
    int fd = gStopPipe.load();
    if (fd >= 0) {
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

class PosixServiceHost final : public ServiceHost {
  public:
    PosixServiceHost(ServiceProgram* program, ServiceConfig config, fs::path exe)
        : program_(program), config_(std::move(config)), exe_(std::move(exe)) {
        fs::path dir = exe_.parent_path();
        registration_ = dir / u8path(config_.name + ".service");
        pidFile_ = dir / u8path(config_.name + ".pid");
    }

    Status install() override {
        std::error_code ec;
        if (fs::exists(registration_, ec)) return fail("the service already exists");
        nlohmann::json reg = {{"name", config_.name},
                              {"display_name", config_.displayName},
                              {"description", config_.description},
                              {"executable", pathString(exe_)}};
        if (auto st = writeFileAtomically(pathString(registration_), reg.dump(2) + "\n"); !st)
            return fail(Error::wrap(
                fmt::format("cannot register the service: {}", st.error().message), st.error()));
        return ok();
    }

    Status uninstall() override {
        auto reg = registeredExecutable();
        if (!reg) return fail(reg.error());
        if (!isRunning(*reg)) removePidFile();
        std::error_code ec;
        if (!fs::remove(registration_, ec) && ec)
            return fail(
                posixError(fmt::format("cannot remove {}", pathString(registration_)), ec.value()));
        return ok();
    }

    Status start() override {
        auto reg = registeredExecutable();
        if (!reg) return fail(reg.error());
        if (isRunning(*reg)) return fail("the service is already running");
        auto pid = spawnDetached(*reg);
        if (!pid) return fail(pid.error());
        if (auto st = writeFileAtomically(pathString(pidFile_), fmt::format("{}\n", *pid)); !st) {
            ::kill(*pid, SIGTERM);
            return fail(st.error());
        }
        std::this_thread::sleep_for(kStartConfirmDelay);
        if (!isRunning(*reg)) {
            removePidFile();
            return failf("the service exited right after it was started ({})", *reg);
        }
        return ok();
    }

    Status stop() override {
        auto reg = registeredExecutable();
        if (!reg) return fail(reg.error());
        pid_t pid = recordedPid();
        if (!isOurs(pid, *reg)) {
            removePidFile();
            return fail("the service is not running");
        }
        if (::kill(pid, SIGTERM) != 0)
            return fail(posixError(fmt::format("cannot stop process {}", pid), errno));
        auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
        while (isOurs(pid, *reg)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return failf(
                    "the service (process {}) did not stop within {} seconds", pid,
                    std::chrono::duration_cast<std::chrono::seconds>(kStopTimeout).count());
            std::this_thread::sleep_for(kPollInterval);
        }
        removePidFile();
        return ok();
    }

    Result<ServiceStatus> status() override {
        auto reg = registeredExecutable();
        if (!reg) return fail(reg.error());
        return isRunning(*reg) ? ServiceStatus::Running : ServiceStatus::Stopped;
    }

    Status run() override {
        if (program_ == nullptr) return fail("the service has no program to run");
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(posixError("cannot create a pipe", errno));
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        gStopPipe.store(fds[1]);
        struct sigaction act {
        }, oldInt{}, oldTerm{};
        act.sa_handler = onStopSignal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &act, &oldInt);
        ::sigaction(SIGTERM, &act, &oldTerm);
        // The signals may have been blocked by whoever started us.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

        auto restore = [&] {
            ::sigaction(SIGINT, &oldInt, nullptr);
            ::sigaction(SIGTERM, &oldTerm, nullptr);
            gStopPipe.store(-1);
            ::close(fds[0]);
            ::close(fds[1]);
        };

        if (auto st = program_->Start(); !st) {
            restore();
            return st;
        }
        for (;;) {
            char b;
            ssize_t n = ::read(fds[0], &b, 1);
            if (n == 1) break;
            if (n < 0 && errno == EINTR) continue;
            int err = errno;
            restore();
            return fail(posixError("cannot wait for the stop signal", err));
        }
        Status stopped = program_->Stop();
        restore();
        return stopped;
    }

    Status openSystemLogger() override {
        // openlog keeps the pointer, so the name must live for the process.
        static std::string* ident = new std::string();
        *ident = config_.name;
        ::openlog(ident->c_str(), LOG_PID, LOG_DAEMON);
        return ok();
    }

  private:
    // The registered executable, or kServiceNotInstalled.
    Result<std::string> registeredExecutable() const {
        std::error_code ec;
        if (!fs::exists(registration_, ec)) return fail(kServiceNotInstalled);
        auto text = readWholeFile(pathString(registration_));
        if (!text) return fail(text.error());
        try {
            auto reg = nlohmann::json::parse(*text);
            return reg.at("executable").get<std::string>();
        } catch (const std::exception& e) {
            return failf("cannot read the service registration {}: {}", pathString(registration_),
                         e.what());
        }
    }

    pid_t recordedPid() const {
        auto text = readWholeFile(pathString(pidFile_));
        if (!text) return -1;
        auto n = parseInt64(trimSpace(*text));
        if (!n || *n <= 0 || *n > 0x7fffffff) return -1;
        return static_cast<pid_t>(*n);
    }

    static bool isOurs(pid_t pid, const std::string& exe) {
        std::string actual = processExecutable(pid);
        if (actual.empty()) return false;
        std::error_code ec;
        fs::path want = fs::weakly_canonical(u8path(exe), ec);
        if (ec) want = u8path(exe);
        return actual == pathString(want);
    }

    bool isRunning(const std::string& exe) const { return isOurs(recordedPid(), exe); }

    void removePidFile() const {
        std::error_code ec;
        fs::remove(pidFile_, ec);
    }

    ServiceProgram* program_;
    ServiceConfig config_;
    fs::path exe_;
    fs::path registration_;
    fs::path pidFile_;
};

}  // namespace

Result<std::unique_ptr<ServiceHost>> ServiceHost::create(ServiceProgram* program,
                                                         ServiceConfig config) {
    std::string exe = config.executablePath;
    if (exe.empty()) {
        auto running = runningExecutable();
        if (!running) return fail(running.error());
        exe = *running;
    }
    std::error_code ec;
    fs::path full = fs::weakly_canonical(fs::absolute(u8path(exe), ec), ec);
    if (ec)
        return fail(
            posixError(fmt::format("cannot find the service executable {}", exe), ec.value()));
    return std::unique_ptr<ServiceHost>(
        new PosixServiceHost(program, std::move(config), std::move(full)));
}

}  // namespace tolm::platform
