// Test harness for black-box tests: runs real programs with their own
// environment, standard input and a time limit, and lays out a sandbox that
// holds a copy of tolm (or tolm.exe under Wine) and a simulated Hyper-V host.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include "temp_files.h"

namespace tolm::test {

namespace fs = std::filesystem;

struct RunOptions {
    fs::path cwd;                                           // empty: inherit
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
    std::string stdinText;                                  // written, then stdin is closed
    std::chrono::seconds timeout{180};
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status; 128+signal when killed by a signal
    bool timedOut = false;
};

class Child;

// Starts argv[0] (looked up on the PATH of the child's environment when it has
// no slash) with the given arguments, in a process group of its own. A start
// that fails gives a Child whose wait() reports it in `err`.
Child startCommand(const std::vector<std::string>& argv, const RunOptions& opts = {});

// startCommand, then wait().
RunResult runCommand(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A program started by startCommand. It runs on its own until wait() writes
// its standard input and collects its output (output beyond the pipe buffers
// makes it wait). A Child that goes without wait() is killed with its process
// group.
class Child {
  public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    // -1 when the start failed or after wait().
    pid_t pid() const { return pid_; }
    // Sends `sig` to the program itself (not its group).
    void signal(int sig) const;
    // Writes the standard input, collects both outputs until the program ends
    // or the time limit of the RunOptions (counted from the start) passes,
    // when the process group is killed; then reaps it.
    RunResult wait();

  private:
    friend Child startCommand(const std::vector<std::string>&, const RunOptions&);
    Child() = default;

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::string stdinText_;
    std::string spawnError_;
};

// The temporary folder and file writer every test level shares.
using ::tolm::testing::TempDir;
using ::tolm::testing::writeFile;

std::string readFile(const fs::path& p);

// What a failed backup does to a jobs file: it adds the failed run's record
// ("last_failure") to the job and changes nothing else. True when `after`
// is `before` (a JSON text) with that record in job `jobID`.
bool onlyFailureRecorded(const std::string& before, const std::string& after,
                         const std::string& jobID);

// The simulated Hyper-V host: the simulator's state folder.
class SimHost {
  public:
    explicit SimHost(fs::path stateDir);
    const fs::path& stateDir() const { return dir_; }
    // Writes host.json.
    void write(const nlohmann::json& host);
    nlohmann::json read() const;
    // State word of a VM as stored ("" when missing).
    std::string vmState(const std::string& name) const;
    // Every script received, in order.
    std::vector<std::string> scripts() const;

  private:
    fs::path dir_;
};

// A temp folder holding a copy of the tolm binary and a simulated host, with
// the simulator first on PATH. Runs tolm with its folder as working folder.
class Sandbox {
  public:
    Sandbox();
    const fs::path& dir() const { return tmp_.path(); }
    fs::path exe() const { return exe_; }
    fs::path jobsFile() const { return dir() / "jobs.cfg"; }
    fs::path logFile() const { return dir() / "logs" / "tolm.log"; }
    fs::path defaultBackupFolder() const { return dir() / "backup" / "hyperv"; }
    SimHost& host() { return host_; }

    // Starts tolm with `args` and gives the running child; `withSim` false
    // leaves the simulator off PATH.
    Child start(const std::vector<std::string>& args, const std::string& stdinText = "",
                bool withSim = true, std::chrono::seconds timeout = std::chrono::seconds(180));
    // start, then wait for the end.
    RunResult run(const std::vector<std::string>& args, const std::string& stdinText = "",
                  bool withSim = true, std::chrono::seconds timeout = std::chrono::seconds(180));

    // The pid in the service's pid file when that process runs this
    // sandbox's copy of tolm; -1 otherwise (none, or a stale pid file).
    pid_t runningServicePid() const;

    // Environment for running tolm (PATH with the simulator, HYPERV_SIM_STATE).
    RunOptions options(bool withSim = true) const;

  private:
    TempDir tmp_;
    fs::path exe_;
    SimHost host_;
};

// The same under Wine: tolm.exe and the simulator's powershell.exe from the
// Windows build, run with a shared Wine prefix prepared by the
// "wine_prefix" test fixture. Tests skip when the Windows build is absent
// (it is always present in CI runs).
class WineSandbox {
  public:
    WineSandbox();
    static bool available();
    const fs::path& dir() const { return tmp_.path(); }
    fs::path jobsFile() const { return dir() / "jobs.cfg"; }
    fs::path logFile() const { return dir() / "logs" / "tolm.log"; }
    SimHost& host() { return host_; }
    // Windows form of a path below the sandbox (Z:\...).
    std::string winPath(const fs::path& p) const;

    // Starts tolm.exe under Wine; the child is Wine's process of tolm.exe.
    Child start(const std::vector<std::string>& args, const std::string& stdinText = "",
                bool withSim = true, std::chrono::seconds timeout = std::chrono::seconds(180));
    RunResult run(const std::vector<std::string>& args, const std::string& stdinText = "",
                  bool withSim = true, std::chrono::seconds timeout = std::chrono::seconds(180));
    // Runs another Windows program (e.g. "sc", "reg") in the same prefix.
    RunResult wine(const std::vector<std::string>& args,
                   std::chrono::seconds timeout = std::chrono::seconds(120));
    RunOptions options(bool withSim = true) const;

  private:
    TempDir tmp_;
    fs::path exe_;
    SimHost host_;
};

// Replaces every occurrence of `from` by `to`.
std::string replaceAll(std::string s, const std::string& from, const std::string& to);
// "\r\n" to "\n".
std::string unixLines(std::string s);

// Polls `cond` every 100 ms until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace tolm::test
