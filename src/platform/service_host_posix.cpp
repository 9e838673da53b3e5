// The POSIX stand-in for the service manager, for development and tests.
//
// The registration is a small JSON file "<name>.service" beside the
// registered executable, the running instance is recorded in "<name>.pid"
// beside it. The running service holds a lock on the pid file for its whole
// life (an open-file-description lock, released by the system however the
// process ends), and the service counts as running exactly while the lock is
// held: a stale pid file, a pid the system has since given to another
// program, or a service whose executable was rebuilt meanwhile are all told
// apart without looking at the process.
//
// start() runs the registered executable as a child in a session of its own
// and hands it the write end of a pipe, named in TOLM_SERVICE_NOTIFY_FD. The
// service writes one byte there once its start-up succeeded; when the pipe
// closes without it, the service has ended during its start-up and start()
// reads its exit status. start() then returns, and the service is adopted by
// the system when the controlling process ends.
#include "platform/service_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char** environ;

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/file.h"
#include "platform/os_error_posix.h"

namespace tolm::platform {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 50ms;
// The variable that names the start-up notification pipe, and the
// descriptor the service finds it on.
constexpr const char* kNotifyVariable = "TOLM_SERVICE_NOTIFY_FD";
constexpr int kNotifyFd = 4;
constexpr char kReady = 'R';

Result<std::string> runningExecutable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(posixError("cannot find the running executable", ec.value()));
    return pathString(p);
}

struct Spawned {
    pid_t pid = -1;
    int notifyFd = -1;  // read end of the start-up notification pipe
};

void reportErrno(int fd, int err) {
    ssize_t n;
    do {
        n = ::write(fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
}

// Starts `exe` without arguments as a daemon child: in a session of its own,
// with "/" as working folder, the standard streams on /dev/null, no
// inherited descriptors but the notification pipe, and default signal
// handling. Returns once it has executed `exe`.
Result<Spawned> spawnService(const std::string& exe) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(posixError("cannot create a pipe", errno));
    int notify[2];
    if (::pipe2(notify, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(posixError("cannot create a pipe", err));
    }

    // Everything the child needs is prepared here: between fork and exec
    // only async-signal-safe calls are allowed.
    std::string program = exe;
    char* argv[] = {program.data(), nullptr};
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view kv = *e;
        if (kv.starts_with(std::string(kNotifyVariable) + "=")) continue;
        envStrings.emplace_back(kv);
    }
    envStrings.push_back(fmt::format("{}={}", kNotifyVariable, kNotifyFd));
    std::vector<char*> envp;
    for (auto& kv : envStrings) envp.push_back(kv.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        for (int fd : {report[0], report[1], notify[0], notify[1]}) ::close(fd);
        return fail(posixError("cannot start the service process", err));
    }
    if (pid == 0) {
        int rep = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
        int note = ::fcntl(notify[1], F_DUPFD, 10);
        if (rep < 0 || note < 0) ::_exit(127);
        if (::setsid() < 0) {
            reportErrno(rep, errno);
            ::_exit(127);
        }
        // The report pipe goes to 3 (closed by the exec), the notification
        // pipe to 4 (kept); every other descriptor above 2 is closed.
        if (::dup2(rep, 3) < 0 || ::dup2(note, kNotifyFd) < 0) ::_exit(127);
        rep = 3;
        ::fcntl(rep, F_SETFD, FD_CLOEXEC);
        ::fcntl(kNotifyFd, F_SETFD, 0);
        if (::close_range(kNotifyFd + 1, ~0U, 0) != 0)
            for (int fd = kNotifyFd + 1; fd < 65536; ++fd) ::close(fd);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 ||
            ::dup2(devnull, 2) < 0) {
            reportErrno(rep, errno);
            ::_exit(127);
        }
        if (devnull > kNotifyFd) ::close(devnull);
        if (::chdir("/") != 0) {
            reportErrno(rep, errno);
            ::_exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
        ::execve(argv[0], argv, envp.data());
        reportErrno(rep, errno);
        ::_exit(127);
    }

    ::close(report[1]);
    ::close(notify[1]);
    int execErr = 0;
    for (;;) {
        ssize_t n = ::read(report[0], &execErr, sizeof execErr);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof execErr)) execErr = 0;
        break;
    }
    ::close(report[0]);
    if (execErr != 0) {
        ::close(notify[0]);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(posixError(fmt::format("cannot run {}", exe), execErr));
    }
    return Spawned{pid, notify[0]};
}

// The descriptor of the start-up notification pipe this process was given
// (and the variable removed, so nothing this process starts sees it), or -1.
int takeNotifyFd() {
    const char* v = ::getenv(kNotifyVariable);
    if (v == nullptr) return -1;
    auto n = parseInt64(v);
    ::unsetenv(kNotifyVariable);
    if (!n || *n < 0 || *n > 65535) return -1;
    int fd = static_cast<int>(*n);
    if (::fcntl(fd, F_GETFD) < 0) return -1;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Whether some process holds the lock on `path`.
bool lockHeld(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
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
        // Recorded for the reader of the registration; the stand-in has no
        // supervisor that would act on them.
        if (config_.recovery.restarts > 0) reg["recovery"] = recoveryJson();
        if (auto st = writeFileAtomically(pathString(registration_), reg.dump(2) + "\n"); !st)
            return fail(Error::wrap(
                fmt::format("cannot register the service: {}", st.error().message), st.error()));
        return ok();
    }

    Status uninstall() override {
        auto reg = registeredExecutable();
        if (!reg) return fail(reg.error());
        if (!isRunning()) removePidFile();
        std::error_code ec;
        if (!fs::remove(registration_, ec) && ec)
            return fail(
                posixError(fmt::format("cannot remove {}", pathString(registration_)), ec.value()));
        return ok();
    }

    Status start() override {
        auto reg = registeredExecutable();
        if (!reg) return fail(reg.error());
        if (isRunning()) return fail("the service is already running");
        auto spawned = spawnService(*reg);
        if (!spawned) return fail(spawned.error());
        const std::string log = logPathFor(*reg);

        // Wait for the ready byte, or the pipe's end, or the bound.
        auto deadline = std::chrono::steady_clock::now() + kStartWait;
        char byte = 0;
        bool ready = false;
        bool ended = false;
        while (!ready && !ended) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{spawned->notifyFd, POLLIN, 0};
            int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) break;
            ssize_t n = ::read(spawned->notifyFd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n == 1 && byte == kReady) ready = true;
            if (n <= 0) ended = true;
        }
        ::close(spawned->notifyFd);
        if (ready) return ok();
        if (!ended) return fail(startupTimedOutText(log));
        int status = 0;
        while (::waitpid(spawned->pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!isRunning()) removePidFile();
        int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : 1;
        return fail(startupStoppedText(code, log));
    }

    Status stop() override {
        auto reg = registeredExecutable();
        if (!reg) return fail(reg.error());
        if (!isRunning()) {
            removePidFile();
            return fail("the service is not running");
        }
        pid_t pid = recordedPid();
        if (pid <= 0) return fail("the service is running, but its pid file holds no process id");
        if (::kill(pid, SIGTERM) != 0) {
            const int err = errno;
            return fail(posixError(fmt::format("cannot stop process {}", pid), err));
        }
        auto deadline = std::chrono::steady_clock::now() + kStopWait;
        while (isRunning()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return failf("the service (process {}) did not stop within {} seconds", pid,
                             kStopWait.count());
            std::this_thread::sleep_for(kPollInterval);
        }
        // Reap it when this process started it.
        ::waitpid(pid, nullptr, WNOHANG);
        removePidFile();
        return ok();
    }

    Result<ServiceStatus> status() override {
        auto reg = registeredExecutable();
        if (!reg) return fail(reg.error());
        return isRunning() ? ServiceStatus::Running : ServiceStatus::Stopped;
    }

    Result<int> run() override {
        if (program_ == nullptr) return fail("the service has no program to run");
        // Started by start(): hold the pid file's lock for the life of the
        // process and tell start() how the start-up went.
        int notify = takeNotifyFd();
        if (notify >= 0) {
            if (auto claimed = claimPidFile(); !claimed) {
                ::close(notify);
                return fail(claimed.error());
            }
            asService_.store(true);
        }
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
            if (notify >= 0) ::close(notify);
            notify = -1;
        };

        // The stand-in's side of the lifecycle: the ready byte to start()
        // once running, and the stop signals as stop requests.
        class Adapter final : public LifecycleHost {
          public:
            Adapter(int stopFd, int& notify) : stopFd_(stopFd), notify_(notify) {}
            void reportStarting() override {}
            void reportStopping() override {}
            void reportRunning() override {
                if (notify_ < 0) return;
                // start() may have given up waiting and closed its end: that
                // is no reason to die of SIGPIPE.
                struct sigaction ignore {
                }, oldPipe{};
                ignore.sa_handler = SIG_IGN;
                sigemptyset(&ignore.sa_mask);
                ::sigaction(SIGPIPE, &ignore, &oldPipe);
                char b = kReady;
                while (::write(notify_, &b, 1) < 0 && errno == EINTR) {
                }
                ::sigaction(SIGPIPE, &oldPipe, nullptr);
                ::close(notify_);
                notify_ = -1;
            }
            std::optional<StopReason> waitForStopRequest(
                std::optional<std::chrono::milliseconds> limit) override {
                if (requested_) return StopReason::Stop;
                const auto deadline =
                    limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
                for (;;) {
                    int timeout = -1;
                    if (deadline) {
                        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            *deadline - std::chrono::steady_clock::now());
                        timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
                    }
                    pollfd pfd{stopFd_, POLLIN, 0};
                    int pr = ::poll(&pfd, 1, timeout);
                    if (pr < 0 && errno == EINTR) continue;
                    if (pr == 0) return std::nullopt;
                    // A failed wait counts as a stop request: the service must
                    // not run on unstoppable.
                    char b;
                    ssize_t n = ::read(stopFd_, &b, 1);
                    if (n < 0 && errno == EINTR) continue;
                    requested_ = true;
                    return StopReason::Stop;
                }
            }

          private:
            int stopFd_;
            int& notify_;
            bool requested_ = false;
        };
        Adapter adapter(fds[0], notify);
        Result<int> result = runServiceLifecycle(*program_, adapter);
        restore();
        return result;
    }

    // The stand-in's recovery actions are the "recovery" member of its
    // registration (recorded, never acted on); a registration written
    // without one gets it here.
    Result<bool> ensureRecoveryActions() override {
        if (!asService_.load() || config_.recovery.restarts <= 0) return false;
        auto text = readWholeFile(pathString(registration_));
        if (!text) return fail(text.error());
        nlohmann::json reg;
        try {
            reg = nlohmann::json::parse(*text);
        } catch (const std::exception& e) {
            return failf("cannot read the service registration {}: {}", pathString(registration_),
                         e.what());
        }
        if (!reg.is_object())
            return failf("cannot read the service registration {}: not a JSON object",
                         pathString(registration_));
        if (reg.contains("recovery")) return false;
        reg["recovery"] = recoveryJson();
        if (auto st = writeFileAtomically(pathString(registration_), reg.dump(2) + "\n"); !st)
            return fail(Error::wrap(
                fmt::format("cannot record the recovery actions: {}", st.error().message),
                st.error()));
        return true;
    }

    Status openSystemLogger() override {
        // openlog keeps the pointer, so the name must live for the process.
        static std::string* ident = new std::string();
        *ident = config_.name;
        ::openlog(ident->c_str(), LOG_PID, LOG_DAEMON);
        loggerOpen_.store(true);
        return ok();
    }

    Status reportEvent(EventType type, int id, const std::string& text) override {
        if (!loggerOpen_.load()) return ok();
        int priority = type == EventType::Error     ? LOG_ERR
                       : type == EventType::Warning ? LOG_WARNING
                                                    : LOG_INFO;
        ::syslog(priority, "%s (event ID %d)", text.c_str(), id);
        return ok();
    }

  private:
    nlohmann::json recoveryJson() const {
        return {{"restart_delay_seconds", config_.recovery.restartDelay.count()},
                {"restarts", config_.recovery.restarts},
                {"reset_period_seconds", config_.recovery.resetPeriod.count()}};
    }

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

    bool isRunning() const { return lockHeld(pidFile_); }

    std::string logPathFor(const std::string& exe) const {
        fs::path p = u8path(exe).parent_path() / u8path(config_.logFile);
        return pathString(p.lexically_normal());
    }

    // Takes the pid file's lock (kept until the process ends) and writes
    // this process's id into it.
    Status claimPidFile() const {
        int fd = ::open(pidFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int err = errno;
            return fail(posixError(fmt::format("cannot open {}", pathString(pidFile_)), err));
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            int err = errno;
            ::close(fd);
            if (err == EAGAIN || err == EACCES) return fail("the service is already running");
            return fail(posixError(fmt::format("cannot lock {}", pathString(pidFile_)), err));
        }
        std::string text = fmt::format("{}\n", ::getpid());
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            int err = errno;
            ::close(fd);
            return fail(posixError(fmt::format("cannot write {}", pathString(pidFile_)), err));
        }
        // The descriptor stays open, and the lock held, until the process ends.
        return ok();
    }

    void removePidFile() const {
        std::error_code ec;
        fs::remove(pidFile_, ec);
    }

    ServiceProgram* program_;
    std::atomic<bool> loggerOpen_{false};
    ServiceConfig config_;
    fs::path exe_;
    fs::path registration_;
    std::atomic<bool> asService_{false};  // run() was started by start()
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
