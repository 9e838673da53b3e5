// tolm.exe -s <command> under Wine's service manager: the registration as the
// registry shows it, the state as `sc query` shows it, and the service
// process that the manager starts and stops for real. Also the console run
// of tolm.exe without arguments, ended by Ctrl+C.
//
// The service process gets the manager's environment, not the test's, so it
// cannot reach the simulator; for the length of a test Wine's own stub
// powershell.exe (prints nothing, exits 0) is put back on the service's
// search path, which is enough for the start-up check of a host with no VMs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace tolm::test;

namespace {

const std::string kStopped = "2 (Stopped - Service is installed but not running)";
const std::string kRunning = "1 (Running - Service is currently running)";
const char* kServiceKey = R"(HKLM\System\CurrentControlSet\Services\TOLMService)";
const char* kEventSourceKey =
    R"(HKLM\System\CurrentControlSet\Services\EventLog\Application\TOLMService)";

fs::path winePowerShellStub() {
    for (const char* dir :
         {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", "/usr/lib/wine/x86_64-windows",
          "/usr/lib64/wine/x86_64-windows", "/opt/wine-stable/lib64/wine/x86_64-windows",
          "/opt/wine-stable/lib/wine/x86_64-windows"}) {
        fs::path p = fs::path(dir) / "powershell.exe";
        if (fs::exists(p)) return p;
    }
    return {};
}

fs::path stubOnServicePath() {
    return fs::path(TOLM_WINE_PREFIX) /
           "drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe";
}

// "    <name>    <type>    <data>" lines of `reg query`, as name -> "type data".
std::map<std::string, std::string> regValues(const std::string& out) {
    std::map<std::string, std::string> values;
    std::regex line(R"(^ {4}(\S+) {4}(REG_\w+) {4}(.*)$)");
    std::stringstream ss(unixLines(out));
    std::string text;
    while (std::getline(ss, text)) {
        std::smatch m;
        if (std::regex_match(text, m, line))
            values[m[1]] = std::string(m[2]) + " " + std::string(m[3]);
    }
    return values;
}

// The STATE word of `sc query` ("" when the service is unknown).
std::string scState(WineSandbox& sb) {
    RunResult r = sb.wine({"sc", "query", "TOLMService"});
    std::smatch m;
    std::string out = unixLines(r.out);
    if (std::regex_search(out, m, std::regex(R"(STATE\s+:\s+\d+\s+(\w+))"))) return m[1];
    return "";
}

class WineService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
        fs::path stub = winePowerShellStub();
        // Wine ships the stub: on a machine with Wine, not finding it is a
        // fault to fix here, never a reason to skip the service tests.
        ASSERT_FALSE(stub.empty()) << "Wine's powershell.exe stub not found in any folder "
                                      "winePowerShellStub() knows: add this Wine's folder there";
        removeService();
        fs::create_directories(stubOnServicePath().parent_path());
        fs::copy_file(stub, stubOnServicePath(), fs::copy_options::overwrite_existing);
    }

    void TearDown() override {
        if (!WineSandbox::available() || winePowerShellStub().empty()) return;
        removeService();
        std::error_code ec;
        fs::remove(stubOnServicePath(), ec);
    }

    // Whatever a failed test left registered, stopped and removed.
    void removeService() {
        sb.wine({"sc", "stop", "TOLMService"});
        waitFor([&] { return scState(sb) != "STOP_PENDING"; }, std::chrono::seconds(30));
        sb.wine({"sc", "delete", "TOLMService"});
        sb.wine({"reg", "delete", kEventSourceKey, "/f"});
    }

    RunResult s(const std::string& command) {
        RunResult r = sb.run({"-s", command});
        r.out = unixLines(r.out);
        r.err = unixLines(r.err);
        return r;
    }

    bool logHas(const std::string& text) const {
        return readFile(sb.logFile()).find(text) != std::string::npos;
    }

    WineSandbox sb;
};

bool hasLogLine(const std::string& err, const std::string& messageStart) {
    return std::regex_search(
        err, std::regex(
                 R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" +
                 std::regex_replace(messageStart, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")));
}

}  // namespace

TEST_F(WineService, RoundTripThroughTheServiceManager) {
    RunResult r = s("status");
    EXPECT_EQ(r.out, "Failed to get service status: the service is not installed\n");
    EXPECT_EQ(r.status, 0);

    r = s("install");
    EXPECT_EQ(r.out, "Service installed successfully.\nService status after installation: " +
                         kStopped + "\n");
    EXPECT_EQ(r.status, 0);

    auto service = regValues(sb.wine({"reg", "query", kServiceKey}).out);
    EXPECT_EQ(service["DisplayName"], "REG_SZ Tolmarin");
    EXPECT_EQ(service["Description"], "REG_SZ Backup agent for Hyper-V VMs");
    EXPECT_EQ(service["Start"], "REG_DWORD 0x2");  // automatic
    EXPECT_EQ(service["Type"], "REG_DWORD 0x10");  // own process
    EXPECT_EQ(service["ObjectName"], "REG_SZ LocalSystem");
    EXPECT_TRUE(std::regex_match(service["ImagePath"],
                                 std::regex("REG_(EXPAND_)?SZ \"" +
                                            std::regex_replace(sb.winPath(sb.dir() / "tolm.exe"),
                                                               std::regex(R"(\\)"), R"(\\)") +
                                            "\"")))
        << service["ImagePath"];
    EXPECT_FALSE(service.contains("DelayedAutostart"));
    auto source = regValues(sb.wine({"reg", "query", kEventSourceKey}).out);
    EXPECT_EQ(source["EventMessageFile"], R"(REG_EXPAND_SZ %SystemRoot%\System32\EventCreate.exe)");
    EXPECT_EQ(source["TypesSupported"], "REG_DWORD 0x7");
    EXPECT_EQ(scState(sb), "STOPPED");

    r = s("install");
    EXPECT_EQ(
        r.out,
        "Service already exists with status: 2\nUse 'tolm -s uninstall' to remove it first.\n");

    r = s("stop");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(hasLogLine(r.err, "Failed to stop service: cannot stop the service TOLMService: "))
        << r.err;
    EXPECT_EQ(r.status, 1);

    r = s("start");
    EXPECT_EQ(r.out, "Service started successfully.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(waitFor([&] { return logHas("=== SERVICE FULLY OPERATIONAL ==="); },
                        std::chrono::seconds(60)))
        << readFile(sb.logFile());
    EXPECT_EQ(s("status").out, "Service status: " + kRunning + "\n");
    EXPECT_EQ(scState(sb), "RUNNING");

    r = s("start");
    EXPECT_TRUE(
        hasLogLine(r.err, "Failed to start service: cannot start the service TOLMService: "))
        << r.err;
    EXPECT_EQ(r.status, 1);

    r = s("restart");
    EXPECT_EQ(r.out, "Service stopped successfully.\nService restarted successfully.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(logHas("=== SERVICE STOPPED ==="));

    r = s("stop");
    EXPECT_EQ(r.out, "Service stopped successfully.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(scState(sb), "STOPPED");
    EXPECT_EQ(s("status").out, "Service status: " + kStopped + "\n");

    r = s("restart");
    EXPECT_EQ(r.out, "Service restarted successfully.\n");
    EXPECT_TRUE(hasLogLine(r.err, "Failed to stop service during restart: ")) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(scState(sb), "RUNNING");

    r = s("uninstall");
    EXPECT_EQ(r.out, "Stopping service before uninstall...\nService uninstalled successfully.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(scState(sb), "");
    EXPECT_NE(sb.wine({"reg", "query", kServiceKey}).status, 0);
    EXPECT_NE(sb.wine({"reg", "query", kEventSourceKey}).status, 0);

    r = s("uninstall");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(hasLogLine(r.err, "Failed to uninstall service: the service is not installed"))
        << r.err;
    EXPECT_EQ(r.status, 1);
}

// The recovery actions as the service manager keeps them: the registry value
// FailureActions holds the reset period (seconds), the count of actions and
// then each action as its type (1: restart) and delay (milliseconds), all
// little-endian 32-bit numbers.
TEST_F(WineService, InstallRegistersRecoveryActions) {
    ASSERT_EQ(s("install").status, 0);
    auto service = regValues(sb.wine({"reg", "query", kServiceKey}).out);
    const std::string value = service["FailureActions"];
    ASSERT_TRUE(value.starts_with("REG_BINARY ")) << value;
    std::string hex = value.substr(11);
    std::erase(hex, ' ');
    auto word = [&](size_t index) -> unsigned long {
        if (hex.size() < (index + 1) * 8) return ~0UL;
        unsigned long v = 0;
        for (int b = 3; b >= 0; --b)
            v = v << 8 |
                std::stoul(hex.substr(index * 8 + static_cast<size_t>(b) * 2, 2), nullptr, 16);
        return v;
    };
    EXPECT_EQ(word(0), 86400UL);  // reset after a day
    EXPECT_EQ(word(3), 2UL);      // two actions
    for (size_t action : {0, 1}) {
        EXPECT_EQ(word(5 + action * 2), 1UL) << action;      // SC_ACTION_RESTART
        EXPECT_EQ(word(6 + action * 2), 60000UL) << action;  // after 60 s
    }
    // A start-up that stops with its exit code is a failure too.
    EXPECT_EQ(service["FailureActionsOnNonCrashFailures"], "REG_DWORD 0x1");

    ASSERT_EQ(s("uninstall").status, 0);
    EXPECT_NE(sb.wine({"reg", "query", kServiceKey}).status, 0);
}

TEST_F(WineService, CommandWordsAreLowerCaseOnly) {
    RunResult r = s("STATUS");
    EXPECT_EQ(r.out,
              "Invalid service command: STATUS\nValid commands are: install, uninstall, start, "
              "stop, restart, status\n");
    EXPECT_EQ(r.status, 0);
}

namespace {

// Whether the process `pid` (a child not yet waited for) has ended: gone, or
// a zombie.
bool hasEnded(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name == std::string::npos || stat.size() < name + 3 || stat[name + 2] == 'Z';
}

}  // namespace

// Run from a console, the service runs until Ctrl+C, then calls the stop hook
// and ends with 0. Wine turns SIGINT to the process into the console's Ctrl+C
// event as Windows raises it for Ctrl+C typed in the console: a thread that
// calls the process's console control handlers with CTRL_C_EVENT, and ends
// the process with STATUS_CONTROL_C_EXIT when none of them takes it.
//
// Every wait is on a state (the log's lines, the process's end) with a bound
// far above what a loaded machine needs: a Wine program takes seconds to
// start there, and the run's own time limit (from its start) is only for a
// run that never ends.
TEST_F(WineService, ConsoleRunEndsOnCtrlC) {
    Child run = sb.start({}, "", true, std::chrono::seconds(900));
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(waitFor([&] { return logHas("=== SERVICE FULLY OPERATIONAL ==="); },
                        std::chrono::seconds(300)))
        << readFile(sb.logFile());
    run.signal(SIGINT);
    // Until the stop is logged, or the process ended without it (the Ctrl+C
    // not taken: the default handler ends the process at once).
    waitFor([&] { return logHas("=== SERVICE STOPPED ===") || hasEnded(run.pid()); },
            std::chrono::seconds(300));
    const bool stopped = logHas("=== SERVICE STOPPED ===");
    if (!stopped) run.signal(SIGKILL);  // no need to wait for a run that did not stop
    RunResult result = run.wait();
    EXPECT_TRUE(stopped) << readFile(sb.logFile());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(result.timedOut);
    // One stop, begun by the Ctrl+C once the run was up.
    const std::string log = readFile(sb.logFile());
    EXPECT_LT(log.find("=== SERVICE FULLY OPERATIONAL ==="), log.find("=== SERVICE STOPPING ==="));
    EXPECT_EQ(log.find("=== SERVICE STOPPING ==="), log.rfind("=== SERVICE STOPPING ==="));
}

namespace {

const char* kEnvironmentKey =
    R"(HKLM\System\CurrentControlSet\Control\Session Manager\Environment)";

// The service's own environment comes from the system environment in the
// registry, as on Windows. For these tests it puts the simulator first on
// the service's PATH, names the simulator's state folder, and turns on Wine's
// event-log trace channel, whose lines show every ReportEventW call (Wine
// keeps no event log to read back). The prefix is restarted so that the
// service manager, and the services it starts, write their Wine traces to
// trace.txt in the sandbox.
//
// Wine ends the service manager and its services as soon as no ordinary
// program of the prefix runs any more. So the program that restarts the
// prefix (cmd.exe reading a FIFO of the sandbox) stays until the test ends.
class WineServiceLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
        sb.wine({"sc", "stop", "TOLMService"});
        sb.wine({"sc", "delete", "TOLMService"});
        sb.wine({"reg", "delete", kEventSourceKey, "/f"});
        auto env = regValues(sb.wine({"reg", "query", kEnvironmentKey}).out);
        originalPath_ = env["PATH"].substr(env["PATH"].find(' ') + 1);
        std::string sim = sb.winPath(fs::path(TOLM_WIN_BUILD_DIR) / "sim");
        setEnv("PATH", "REG_EXPAND_SZ", sim + ";" + originalPath_);
        setEnv("HYPERV_SIM_STATE", "REG_SZ", sb.winPath(sb.host().stateDir()));
        setEnv("WINEDEBUG", "REG_SZ", "+eventlog");
        restartPrefix(true);
        prepared_ = true;
    }

    ~WineServiceLifecycle() override { endKeeper(); }

    void TearDown() override {
        if (!prepared_) return;
        sb.wine({"sc", "stop", "TOLMService"});
        waitFor([&] { return scState(sb) != "STOP_PENDING"; }, std::chrono::seconds(100));
        sb.wine({"sc", "delete", "TOLMService"});
        sb.wine({"reg", "delete", kEventSourceKey, "/f"});
        setEnv("PATH", "REG_EXPAND_SZ", originalPath_);
        sb.wine({"reg", "delete", kEnvironmentKey, "/v", "HYPERV_SIM_STATE", "/f"});
        sb.wine({"reg", "delete", kEnvironmentKey, "/v", "WINEDEBUG", "/f"});
        restartPrefix(false);
    }

    void endKeeper() {
        if (keeperFd_ >= 0) ::close(keeperFd_);
        keeperFd_ = -1;
        if (keeper_.joinable()) keeper_.join();
    }

    void setEnv(const std::string& name, const std::string& type, const std::string& value) {
        RunResult r =
            sb.wine({"reg", "add", kEnvironmentKey, "/v", name, "/t", type, "/d", value, "/f"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // Ends every process of the prefix. With `trace`, starts it again from a
    // program that stays until endKeeper(), with the Wine output of the
    // service manager and its services in trace.txt. Without, leaves a
    // server that stays up between programs, as the prefix fixture does.
    void restartPrefix(bool trace) {
        endKeeper();
        RunOptions o = sb.options(true);
        runCommand({"wineserver", "-k"}, o);
        runCommand({"wineserver", "-w"}, o);
        if (!trace) {
            runCommand({"wineserver", "-p"}, o);
            return;
        }
        fs::path fifo = sb.dir() / "keeper.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        keeperFd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(keeperFd_, 0);
        std::string command = "exec setarch " TOLM_MACHINE " -R wine cmd.exe <'" + fifo.string() +
                              "' >/dev/null 2>>'" + (sb.dir() / "trace.txt").string() + "'";
        o.timeout = std::chrono::seconds(1800);
        keeper_ = std::thread([command, o] { runCommand({"sh", "-c", command}, o); });
        // Nothing else may start the prefix first: wait until the keeper's
        // cmd.exe has run a command.
        fs::path ready = sb.dir() / "keeper.ready";
        std::string echo = "echo ready> \"" + sb.winPath(ready) + "\"\r\n";
        ASSERT_EQ(::write(keeperFd_, echo.data(), echo.size()), static_cast<ssize_t>(echo.size()));
        ASSERT_TRUE(waitFor([&] { return fs::exists(ready); }, std::chrono::seconds(120)));
    }

    std::string trace() const { return readFile(sb.dir() / "trace.txt"); }
    // Whether Wine traced a ReportEventW call of this type and event ID whose
    // text contains `text`.
    bool eventTraced(int type, int id, const std::string& text) const {
        std::string t = trace();
        char head[64];
        std::snprintf(head, sizeof head, ",0x%04x,0x0000,0x%08x,", type, id);
        size_t at = 0;
        while ((at = t.find(head, at)) != std::string::npos) {
            size_t line = t.find("ReportEventW L\"", at);
            if (line == std::string::npos) return false;
            size_t end = t.find('\n', line);
            if (t.substr(line, end - line).find(text) != std::string::npos) return true;
            at = line;
        }
        return false;
    }

    RunResult s(const std::string& command) {
        RunResult r = sb.run({"-s", command}, "", true, std::chrono::seconds(180));
        r.out = unixLines(r.out);
        r.err = unixLines(r.err);
        return r;
    }
    std::string log() const { return readFile(sb.logFile()); }

    WineSandbox sb;
    std::string originalPath_;
    bool prepared_ = false;
    int keeperFd_ = -1;
    std::thread keeper_;
};

// "HH:MM" of the whole minute that starts between `minSecs` and
// `minSecs + 60` seconds from now, local time.
std::string minuteFromNow(int minSecs) {
    std::time_t t = std::time(nullptr) + minSecs + 60;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[8];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

std::uintmax_t treeSize(const fs::path& root) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
}

constexpr int kInformation = 4, kWarning = 2, kError = 1;  // EVENTLOG_*_TYPE

}  // namespace

// A check that waiting cannot mend (a host without Hyper-V's PowerShell
// module) fails the start at once.
TEST_F(WineServiceLifecycle, FailedPowerShellCheckFailsTheStart) {
    sb.host().write(
        {{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}, {"hyperv_module", false}});
    ASSERT_EQ(s("install").status, 0);
    RunResult r = s("start");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(hasLogLine(r.err,
                           "Failed to start service: the service stopped during start-up (exit "
                           "code 4); see " +
                               sb.winPath(sb.logFile()) + "\n"))
        << r.err;
    EXPECT_NE(log().find("Service start-up failed: the PowerShell check failed (exit code 4)"),
              std::string::npos)
        << log();
    EXPECT_EQ(scState(sb), "STOPPED");
    EXPECT_TRUE(
        eventTraced(kError, 102, "could not start: the PowerShell check failed (exit code 4)"))
        << trace();
    EXPECT_EQ(log().find("Could not write to the event log"), std::string::npos);
}

// At boot Hyper-V's management service may not answer yet: the service
// manager is told the service runs while the start-up tries the check again
// 10 seconds later, and then the service starts.
TEST_F(WineServiceLifecycle, HyperVNotAnsweringAtFirstIsWaitedFor) {
    sb.host().write(
        {{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}, {"vmms_not_ready", {{"runs", 1}}}});
    ASSERT_EQ(s("install").status, 0);
    RunResult r = s("start");
    ASSERT_EQ(r.status, 0) << r.out << r.err << log();
    EXPECT_EQ(r.out, "Service started successfully.\n");
    EXPECT_TRUE(
        waitFor([&] { return log().find("=== SERVICE STARTUP COMPLETE ===") != std::string::npos; },
                std::chrono::seconds(90)))
        << log();
    EXPECT_NE(log().find("Hyper-V did not answer the PowerShell check (try 1): "),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("Hyper-V answered on try 2"), std::string::npos) << log();
    EXPECT_EQ(scState(sb), "RUNNING");
    EXPECT_TRUE(eventTraced(kInformation, 100, "The Tolmarin service started")) << trace();
    EXPECT_EQ(s("stop").status, 0);
}

TEST_F(WineServiceLifecycle, StopDuringAnExportEndsItAndStartsTheVMAgain) {
    // A 60 MiB export written at 2 MiB/s: still running when the stop comes.
    sb.host().write({{"vms",
                      {{{"name", "Web01"},
                        {"state", "Running"},
                        {"export_mib", 60},
                        {"export_mib_per_second", 2}}}}});
    const fs::path backup = sb.dir() / "bk";
    nlohmann::json jobs = {{"config", {{"backupFolder", sb.winPath(backup)}}},
                           {"jobs",
                            {{{"job_id", "1"},
                              {"vm_name", "Web01"},
                              {"schedule", "daily"},
                              {"time", minuteFromNow(45)},
                              {"day", ""},
                              {"date", ""},
                              {"last_backup", "Never"},
                              {"enabled", true}}}}};
    writeFile(sb.jobsFile(), jobs.dump(2));
    ASSERT_EQ(s("install").status, 0);
    RunResult r = s("start");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Service started successfully.\n");
    EXPECT_TRUE(eventTraced(kInformation, 100, "The Tolmarin service started")) << trace();

    // The export has begun writing.
    ASSERT_TRUE(waitFor([&] { return treeSize(backup) > (2u << 20); }, std::chrono::seconds(200)))
        << log();
    EXPECT_EQ(sb.host().vmState("Web01"), "Off");

    r = s("stop");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Service stopped successfully.\n");
    EXPECT_EQ(scState(sb), "STOPPED");

    // The export child was ended: the folder no longer grows.
    std::uintmax_t size = treeSize(backup);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(treeSize(backup), size);
    EXPECT_LT(size, 60u << 20);
    EXPECT_EQ(sb.host().vmState("Web01"), "Running");
    EXPECT_NE(readFile(sb.jobsFile()).find("\"last_backup\": \"Never\""), std::string::npos);

    std::string text = log();
    EXPECT_NE(text.find("Backup of VM 'Web01' (JobID: 1) was cancelled by the service stop\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("VM 'Web01' was started again\n"), std::string::npos) << text;
    EXPECT_NE(text.find("The incomplete export was left in: " + sb.winPath(backup) + "\\Web01_"),
              std::string::npos)
        << text;
    EXPECT_TRUE(eventTraced(kWarning, 202,
                            "Backup of VM 'Web01' (JobID: 1) was cancelled by the service stop. "
                            "VM 'Web01' was started again."))
        << trace();
    EXPECT_TRUE(eventTraced(kInformation, 101, "The Tolmarin service stopped")) << trace();
    EXPECT_EQ(text.find("Could not write to the event log"), std::string::npos);
}

// A jobs file with a wrong setting at the service's start: error event 103
// names the key and its value, `-s status` says the file could not be read,
// and the corrected file is loaded by the service's watch, without a restart.
TEST_F(WineServiceLifecycle, AnUnreadableJobsFileIsAnErrorEventAndItsCorrectionIsLoaded) {
    sb.host().write({{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}});
    auto jobsWith = [&](const nlohmann::json& enabled) {
        nlohmann::json jobs = {{"config", {{"backupFolder", sb.winPath(sb.dir() / "bk")}}},
                               {"jobs",
                                {{{"job_id", "7"},
                                  {"vm_name", "Web01"},
                                  {"schedule", "daily"},
                                  {"time", "02:00"},
                                  {"day", ""},
                                  {"date", ""},
                                  {"last_backup", "Never"},
                                  {"enabled", enabled}}}}};
        return jobs.dump(2);
    };
    writeFile(sb.jobsFile(), jobsWith("yes"));
    const std::string why =
        "\"jobs\" entry 1 (JobID: 7): \"enabled\" must be true or false, not \"yes\"";
    ASSERT_EQ(s("install").status, 0);
    RunResult r = s("start");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(waitFor(
        [&] { return log().find("=== SERVICE FULLY OPERATIONAL ===") != std::string::npos; },
        std::chrono::seconds(60)));
    EXPECT_TRUE(eventTraced(kError, 103, "could not read its jobs file")) << trace();
    EXPECT_TRUE(eventTraced(kError, 103, "must be true or false, not ")) << trace();
    EXPECT_NE(log().find(why), std::string::npos) << log();

    r = s("status");
    EXPECT_EQ(r.out.rfind("Service status: 1 (", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Warning: the jobs file could not be read"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(why), std::string::npos) << r.out;

    writeFile(sb.jobsFile(), jobsWith(true));
    EXPECT_TRUE(waitFor(
        [&] { return log().find("  - Total jobs: 0 -> 1 (change: +1)") != std::string::npos; },
        std::chrono::seconds(120)))
        << log();
    r = s("status");
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
}
