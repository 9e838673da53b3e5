#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace tolm::test {

namespace {

std::map<std::string, std::string> currentEnv() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

std::string findOnPath(const std::string& prog, const std::string& path) {
    if (prog.find('/') != std::string::npos) return prog;
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        fs::path cand = fs::path(dir) / prog;
        if (::access(cand.c_str(), X_OK) == 0) return cand.string();
    }
    return prog;
}

}  // namespace

namespace {

// Arguments and environment in the form posix_spawn takes them; the pointers
// point into the strings of the same object.
struct SpawnArgs {
    std::vector<std::string> args;
    std::vector<std::string> envStrings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

std::unique_ptr<SpawnArgs> spawnArgs(const std::vector<std::string>& argv, const RunOptions& opts) {
    auto env = currentEnv();
    for (const auto& [k, v] : opts.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    auto sa = std::make_unique<SpawnArgs>();
    for (const auto& [k, v] : env) sa->envStrings.push_back(k + "=" + v);
    for (auto& s : sa->envStrings) sa->envp.push_back(s.data());
    sa->envp.push_back(nullptr);
    sa->args = argv;
    sa->args[0] = findOnPath(sa->args[0], env.count("PATH") ? env["PATH"] : "");
    for (auto& a : sa->args) sa->argv.push_back(a.data());
    sa->argv.push_back(nullptr);
    return sa;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Child startCommand(const std::vector<std::string>& argv, const RunOptions& opts) {
    auto sa = spawnArgs(argv, opts);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string cwd = opts.cwd.string();
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // A process group of its own, so a timeout ends whatever the program started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, sa->args[0].c_str(), &fa, &attr, sa->argv.data(), sa->envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);

    Child c;
    c.in_ = in[1];
    c.out_ = out[0];
    c.err_ = err[0];
    c.deadline_ = std::chrono::steady_clock::now() + opts.timeout;
    c.stdinText_ = opts.stdinText;
    if (rc != 0) {
        closeFd(c.in_);
        closeFd(c.out_);
        closeFd(c.err_);
        c.spawnError_ = "spawn failed: " + std::string(std::strerror(rc));
        return c;
    }
    c.pid_ = pid;
    if (c.stdinText_.empty()) closeFd(c.in_);
    return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      deadline_(o.deadline_),
      stdinText_(std::move(o.stdinText_)),
      spawnError_(std::move(o.spawnError_)) {}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        int st;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
}

void Child::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

RunResult Child::wait() {
    RunResult res;
    if (pid_ <= 0) {
        res.err = spawnError_.empty() ? "already waited for" : spawnError_;
        return res;
    }
    size_t written = 0;
    bool outOpen = true, errOpen = true;
    char buf[65536];
    // Programs such as wine may leave background processes holding the
    // pipes open, so reading stops shortly after the child itself has ended.
    int st = 0;
    bool exited = false;
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    while (outOpen || errOpen) {
        if (!exited) {
            pid_t w = waitpid(pid_, &st, WNOHANG);
            if (w == pid_) {
                exited = true;
                drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            }
        }
        if (drainUntil && std::chrono::steady_clock::now() > *drainUntil) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            res.timedOut = true;
            kill(-pid_, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {out_, POLLIN, 0};
        if (errOpen) fds[n++] = {err_, POLLIN, 0};
        if (in_ >= 0) fds[n++] = {in_, POLLOUT, 0};
        int pr = poll(fds, static_cast<nfds_t>(n),
                      static_cast<int>(std::min<long long>(left.count(), 100)));
        if (pr < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_) {
                ssize_t w = write(in_, stdinText_.data() + written, stdinText_.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == stdinText_.size()) closeFd(in_);
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                if (fds[i].fd == out_)
                    outOpen = false;
                else
                    errOpen = false;
            } else if (fds[i].fd == out_) {
                res.out.append(buf, static_cast<size_t>(r));
            } else {
                res.err.append(buf, static_cast<size_t>(r));
            }
        }
    }
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    while (!exited && waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(st))
        res.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        res.status = 128 + WTERMSIG(st);
    return res;
}

RunResult runCommand(const std::vector<std::string>& argv, const RunOptions& opts) {
    return startCommand(argv, opts).wait();
}

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

SimHost::SimHost(fs::path stateDir) : dir_(std::move(stateDir)) {
    fs::create_directories(dir_);
}

void SimHost::write(const nlohmann::json& host) {
    writeFile(dir_ / "host.json", host.dump(2));
}

nlohmann::json SimHost::read() const {
    return nlohmann::json::parse(readFile(dir_ / "host.json"));
}

std::string SimHost::vmState(const std::string& name) const {
    auto j = read();
    for (const auto& vm : j.value("vms", nlohmann::json::array()))
        if (vm.value("name", "") == name) return vm.value("state", "Off");
    return "";
}

std::vector<std::string> SimHost::scripts() const {
    std::vector<std::string> out;
    std::stringstream ss(readFile(dir_ / "scripts.log"));
    std::string line;
    while (std::getline(ss, line)) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        if (j.contains("script") && j["script"].is_string())
            out.push_back(j["script"].get<std::string>());
    }
    return out;
}

Sandbox::Sandbox() : host_(tmp_.path() / "simhost") {
    exe_ = dir() / "tolm";
    fs::copy_file(TOLM_BIN, exe_);
    host_.write({{"vms", nlohmann::json::array()}});
}

RunOptions Sandbox::options(bool withSim) const {
    RunOptions o;
    o.cwd = dir();
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    if (withSim) path = fs::path(TOLM_SIM_BIN).parent_path().string() + ":" + path;
    o.env["PATH"] = path;
    o.env["HYPERV_SIM_STATE"] = host_.stateDir().string();
    o.env["LANG"] = "C.UTF-8";
    return o;
}

Child Sandbox::start(const std::vector<std::string>& args, const std::string& stdinText,
                     bool withSim, std::chrono::seconds timeout) {
    RunOptions o = options(withSim);
    o.stdinText = stdinText;
    o.timeout = timeout;
    std::vector<std::string> argv{exe_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return startCommand(argv, o);
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& stdinText,
                       bool withSim, std::chrono::seconds timeout) {
    return start(args, stdinText, withSim, timeout).wait();
}

pid_t Sandbox::runningServicePid() const {
    const std::string text = readFile(dir() / "TOLMService.pid");
    pid_t pid = -1;
    try {
        pid = text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    } catch (const std::exception&) {
        return -1;
    }
    if (pid <= 0) return -1;
    std::error_code ec;
    const fs::path running = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    return !ec && running == exe_ ? pid : -1;
}

// ---- Wine ----

namespace {
fs::path winBuildDir() {
    return fs::path(TOLM_WIN_BUILD_DIR);
}
}  // namespace

bool WineSandbox::available() {
    return fs::exists(winBuildDir() / "tolm.exe") &&
           fs::exists(winBuildDir() / "sim" / "powershell.exe") &&
           fs::exists(fs::path(TOLM_WINE_PREFIX) / "system.reg");
}

WineSandbox::WineSandbox() : host_(tmp_.path() / "simhost") {
    exe_ = dir() / "tolm.exe";
    if (available()) fs::copy_file(winBuildDir() / "tolm.exe", exe_);
    host_.write({{"vms", nlohmann::json::array()}});
}

std::string WineSandbox::winPath(const fs::path& p) const {
    return "Z:" + replaceAll(fs::absolute(p).lexically_normal().string(), "/", "\\");
}

RunOptions WineSandbox::options(bool withSim) const {
    RunOptions o;
    o.cwd = dir();
    o.env["WINEPREFIX"] = TOLM_WINE_PREFIX;
    o.env["WINEDEBUG"] = "-all";
    o.env["LANG"] = "C.UTF-8";
    o.env["LC_ALL"] = "C.UTF-8";
    o.env["HYPERV_SIM_STATE"] = host_.stateDir().string();
    if (withSim)
        o.env["WINEPATH"] = winPath(winBuildDir() / "sim");
    else
        o.env["WINEPATH"] = std::nullopt;
    return o;
}

Child WineSandbox::start(const std::vector<std::string>& args, const std::string& stdinText,
                         bool withSim, std::chrono::seconds timeout) {
    RunOptions o = options(withSim);
    o.stdinText = stdinText;
    o.timeout = timeout;
    std::vector<std::string> argv{"setarch", TOLM_MACHINE, "-R", "wine", exe_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return startCommand(argv, o);
}

RunResult WineSandbox::run(const std::vector<std::string>& args, const std::string& stdinText,
                           bool withSim, std::chrono::seconds timeout) {
    return start(args, stdinText, withSim, timeout).wait();
}

RunResult WineSandbox::wine(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    RunOptions o = options(true);
    o.timeout = timeout;
    std::vector<std::string> argv{"setarch", TOLM_MACHINE, "-R", "wine"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, o);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

std::string unixLines(std::string s) {
    return replaceAll(std::move(s), "\r\n", "\n");
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

bool onlyFailureRecorded(const std::string& before, const std::string& after,
                         const std::string& jobID) {
    auto was = nlohmann::json::parse(before, nullptr, false);
    auto now = nlohmann::json::parse(after, nullptr, false);
    if (was.is_discarded() || now.is_discarded() || !now.contains("jobs")) return false;
    bool recorded = false;
    for (auto& job : now["jobs"]) {
        if (!job.contains("last_failure")) continue;
        if (job.value("job_id", "") != jobID) return false;
        recorded = true;
        job.erase("last_failure");
    }
    return recorded && now == was;
}

}  // namespace tolm::test
