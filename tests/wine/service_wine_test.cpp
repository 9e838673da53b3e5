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

#include <signal.h>
#include <sys/types.h>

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
        if (stub.empty()) GTEST_SKIP() << "Wine's powershell.exe stub not found";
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

TEST_F(WineService, CommandWordsAreLowerCaseOnly) {
    RunResult r = s("STATUS");
    EXPECT_EQ(r.out,
              "Invalid service command: STATUS\nValid commands are: install, uninstall, start, "
              "stop, restart, status\n");
    EXPECT_EQ(r.status, 0);
}

// Run from a console, the service runs until Ctrl+C (Wine turns SIGINT into
// the console's Ctrl+C event), then calls the stop hook and ends with 0.
// Disabled: on some runs Wine ends the process with SIGKILL instead of
// delivering the Ctrl+C event (seen on a loaded machine); the console-run
// path is covered on Linux by ServiceControl.ConsoleRunEndsOnInterrupt.
// Run it with --gtest_also_run_disabled_tests.
TEST_F(WineService, DISABLED_ConsoleRunEndsOnCtrlC) {
    Child run = sb.start({}, "", true, std::chrono::seconds(120));
    ASSERT_GT(run.pid(), 0);
    bool operational = waitFor([&] { return logHas("=== SERVICE FULLY OPERATIONAL ==="); },
                               std::chrono::seconds(60));
    EXPECT_TRUE(operational) << readFile(sb.logFile());
    run.signal(SIGINT);
    RunResult result = run.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(logHas("=== SERVICE STOPPED ===")) << readFile(sb.logFile());
}
