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
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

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

RunResult runCommand(const std::vector<std::string>& argv, const RunOptions& opts) {
    auto env = currentEnv();
    for (const auto& [k, v] : opts.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = argv;
    args[0] = findOnPath(args[0], env.count("PATH") ? env["PATH"] : "");
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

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
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, &attr, cargv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    RunResult res;
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        res.err = "spawn failed: " + std::string(std::strerror(rc));
        return res;
    }
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int inFd = in[1];
    if (opts.stdinText.empty()) {
        close(inFd);
        inFd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    bool outOpen = true, errOpen = true;
    char buf[65536];
    // Programs such as wine may leave background processes holding the
    // pipes open, so reading stops shortly after the child itself has ended.
    int st = 0;
    bool exited = false;
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    while (outOpen || errOpen) {
        if (!exited) {
            pid_t w = waitpid(pid, &st, WNOHANG);
            if (w == pid) {
                exited = true;
                drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            }
        }
        if (drainUntil && std::chrono::steady_clock::now() > *drainUntil) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            res.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {out[0], POLLIN, 0};
        if (errOpen) fds[n++] = {err[0], POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        int pr = poll(fds, static_cast<nfds_t>(n),
                      static_cast<int>(std::min<long long>(left.count(), 100)));
        if (pr < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inFd) {
                ssize_t w =
                    write(inFd, opts.stdinText.data() + written, opts.stdinText.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == opts.stdinText.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                if (fds[i].fd == out[0])
                    outOpen = false;
                else
                    errOpen = false;
            } else if (fds[i].fd == out[0]) {
                res.out.append(buf, static_cast<size_t>(r));
            } else {
                res.err.append(buf, static_cast<size_t>(r));
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);
    while (!exited && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        res.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        res.status = 128 + WTERMSIG(st);
    return res;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolm-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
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

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& stdinText,
                       bool withSim, std::chrono::seconds timeout) {
    RunOptions o = options(withSim);
    o.stdinText = stdinText;
    o.timeout = timeout;
    std::vector<std::string> argv{exe_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, o);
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

RunResult WineSandbox::run(const std::vector<std::string>& args, const std::string& stdinText,
                           bool withSim, std::chrono::seconds timeout) {
    RunOptions o = options(withSim);
    o.stdinText = stdinText;
    o.timeout = timeout;
    std::vector<std::string> argv{"setarch", TOLM_MACHINE, "-R", "wine", exe_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, o);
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

}  // namespace tolm::test
