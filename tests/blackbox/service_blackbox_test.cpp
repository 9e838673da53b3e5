// `tolm -s <command>` against the real binary: the service is registered
// beside the executable, started detached in service mode, stopped with
// SIGTERM and removed, with every console line and exit status checked.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace tolm::test;

namespace {

const std::string kStopped = "2 (Stopped - Service is installed but not running)";
const std::string kRunning = "1 (Running - Service is currently running)";
const std::string kValidWords =
    "Valid commands are: install, uninstall, start, stop, restart, status\n";

// A log line on standard error: date-and-time prefix, then the message.
bool hasLogLine(const std::string& err, const std::string& message) {
    std::regex line("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " +
                    std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                    "\n");
    return std::regex_search(err, line);
}

class ServiceControl : public ::testing::Test {
  protected:
    void TearDown() override {
        // Never leave a detached service behind a failed test.
        if (pid_t pid = sb.runningServicePid(); pid > 0) ::kill(pid, SIGKILL);
    }

    RunResult s(const std::string& command) { return sb.run({"-s", command}); }

    pid_t servicePid() const {
        std::string text = readFile(sb.dir() / "TOLMService.pid");
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    bool logHas(const std::string& text) const {
        return readFile(sb.logFile()).find(text) != std::string::npos;
    }

    Sandbox sb;
};

}  // namespace

TEST_F(ServiceControl, RoundTrip) {
    RunResult r = s("status");
    EXPECT_EQ(r.out, "Failed to get service status: the service is not installed\n");
    EXPECT_EQ(r.status, 0);

    r = s("install");
    EXPECT_EQ(r.out, "Service installed successfully.\nService status after installation: " +
                         kStopped + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(sb.dir() / "TOLMService.service"));

    r = s("install");
    EXPECT_EQ(
        r.out,
        "Service already exists with status: 2\nUse 'tolm -s uninstall' to remove it first.\n");
    EXPECT_EQ(r.status, 0);

    r = s("status");
    EXPECT_EQ(r.out, "Service status: " + kStopped + "\n");

    r = s("stop");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(hasLogLine(r.err, "Failed to stop service: the service is not running")) << r.err;
    EXPECT_EQ(r.status, 1);

    r = s("start");
    EXPECT_EQ(r.out, "Service started successfully.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(waitFor([&] { return logHas("=== SERVICE FULLY OPERATIONAL ==="); },
                        std::chrono::seconds(20)))
        << readFile(sb.logFile());

    r = s("status");
    EXPECT_EQ(r.out, "Service status: " + kRunning + "\n");

    r = s("start");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(hasLogLine(r.err, "Failed to start service: the service is already running"))
        << r.err;
    EXPECT_EQ(r.status, 1);

    pid_t first = servicePid();
    r = s("restart");
    EXPECT_EQ(r.out, "Service stopped successfully.\nService restarted successfully.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(servicePid(), first);
    EXPECT_TRUE(logHas("=== SERVICE STOPPED ==="));

    r = s("stop");
    EXPECT_EQ(r.out, "Service stopped successfully.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s("status").out, "Service status: " + kStopped + "\n");

    // A stopped service: the failed stop is logged, the start goes ahead.
    r = s("restart");
    EXPECT_EQ(r.out, "Service restarted successfully.\n");
    EXPECT_TRUE(
        hasLogLine(r.err, "Failed to stop service during restart: the service is not running"))
        << r.err;
    EXPECT_EQ(r.status, 0);

    pid_t running = servicePid();
    r = s("uninstall");
    EXPECT_EQ(r.out, "Stopping service before uninstall...\nService uninstalled successfully.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(running) / "exe"));
    EXPECT_FALSE(fs::exists(sb.dir() / "TOLMService.service"));

    r = s("uninstall");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(hasLogLine(r.err, "Failed to uninstall service: the service is not installed"))
        << r.err;
    EXPECT_EQ(r.status, 1);

    r = s("start");
    EXPECT_TRUE(hasLogLine(r.err, "Failed to start service: the service is not installed"))
        << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST_F(ServiceControl, CommandWordsAreLowerCaseOnly) {
    for (const std::string word : {"Install", "STATUS", "remove"}) {
        RunResult r = s(word);
        EXPECT_EQ(r.out, "Invalid service command: " + word + "\n" + kValidWords);
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_FALSE(fs::exists(sb.dir() / "TOLMService.service"));
}

// -s runs before anything else is set up: no log file, no other operation.
TEST_F(ServiceControl, ServiceCommandComesFirstAndOpensNoLog) {
    RunResult r = sb.run({"-s", "status", "-lb"});
    EXPECT_EQ(r.out, "Failed to get service status: the service is not installed\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(sb.logFile()));
}

// Run from a console with no arguments, the service runs in the foreground
// until SIGINT (Ctrl+C), then calls the stop hook and ends with status 0.
TEST_F(ServiceControl, ConsoleRunEndsOnInterrupt) {
    Child run = sb.start({}, "", true, std::chrono::seconds(60));
    ASSERT_GT(run.pid(), 0);
    bool operational = waitFor([&] { return logHas("=== SERVICE FULLY OPERATIONAL ==="); },
                               std::chrono::seconds(20));
    EXPECT_TRUE(operational) << readFile(sb.logFile());
    run.signal(SIGINT);
    RunResult result = run.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(logHas("=== SERVICE STOPPED ===")) << readFile(sb.logFile());
}
