/*
 * Checks the service commands of the console, the notice printed after a job change and the status
 * descriptions, without a real service manager. A fake host is handed in through the factory
 * argument; it gives scripted answers and writes down each service operation it was asked for.
 * Tests then compare the printed text, the log, the exit code and the order of those calls. Output
 * and log are separate channels throughout, and many rows differ only in which of the two a
 * message goes to.
 */
#include "service/service_control.h"

#include <deque>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "util/log.h"

namespace tolm {
namespace {

using platform::ServiceConfig;
using platform::ServiceHost;
using platform::ServiceProgram;
using platform::ServiceStatus;

// What the fake service manager answers, and what it was asked.
struct FakeManager {
    // Taken from the front, so a command that asks twice, as install does, can see the state
    // change between its two queries.
    std::deque<Result<ServiceStatus>> statuses;  // one answer per status call; empty: not installed
    Status install, uninstall, start, stop;
    // Names in the order of the calls, including those that were answered with a failure.
    std::vector<std::string> calls;
    ServiceConfig config;  // as handed to the factory
};

// Holds no state of its own: answers come from the FakeManager and calls are recorded there, so a
// test can still inspect them after the command has destroyed its host.
class FakeHost final : public ServiceHost {
  public:
    explicit FakeHost(FakeManager& m) : m_(m) {}
    Status install() override { return record("install", m_.install); }
    Status uninstall() override { return record("uninstall", m_.uninstall); }
    Status start() override { return record("start", m_.start); }
    Status stop() override { return record("stop", m_.stop); }
    // Once the queue is empty the answer is "not installed", so a row with no statuses describes a
    // machine without the service.
    Result<ServiceStatus> status() override {
        m_.calls.push_back("status");
        if (m_.statuses.empty()) return fail(platform::kServiceNotInstalled);
        // The answer is copied before pop_front, which destroys the element it came from.
        auto r = m_.statuses.front();
        m_.statuses.pop_front();
        return r;
    }
    Result<int> run() override {
        m_.calls.push_back("run");
        return 0;
    }
    // This and reportEvent succeed without being recorded, so they cannot disturb the expected
    // call lists.
    Status openSystemLogger() override { return ok(); }
    Status reportEvent(EventType, int, const std::string&) override { return ok(); }

  private:
    // Records first and answers second, so a refused operation still shows up as attempted.
    Status record(const char* name, const Status& answer) {
        m_.calls.push_back(name);
        return answer;
    }
    // Not owned. The test's manager must outlive the host.
    FakeManager& m_;
};

// The returned factory captures the manager by reference, so it must not be used after the manager
// is gone. Each call makes a new host on the same manager and overwrites the stored config.
ServiceHostFactory fakeFactory(FakeManager& m) {
    return [&m](ServiceProgram*, ServiceConfig config) -> Result<std::unique_ptr<ServiceHost>> {
        m.config = std::move(config);
        return std::make_unique<FakeHost>(m);
    };
}

// Stands for a platform that cannot provide a host at all, which is a different failure from a
// host whose operations fail.
ServiceHostFactory failingFactory() {
    return [](ServiceProgram*, ServiceConfig) -> Result<std::unique_ptr<ServiceHost>> {
        return fail("cannot find the running executable");
    };
}

// Collects log lines for the life of the fixture.
class ServiceControlTest : public ::testing::Test {
  protected:
    // A test that runs several cases has to clear this between them, since the lines would
    // otherwise add up.
    tolm::testing::LogCapture log_;
};

// The same answer as an empty queue, but usable ahead of another one: install_fresh needs "not
// installed" first and Stopped after the installation.
Result<ServiceStatus> notInstalled() {
    return fail(platform::kServiceNotInstalled);
}

// One row of the command table: the word typed, the manager's scripted answers, and then
// everything that must come out of it.
struct CommandCase {
    const char* name;
    std::string command;
    // Answers to successive status queries. Empty means not installed.
    std::vector<Result<ServiceStatus>> statuses;
    Status install, uninstall, start, stop;
    std::string out;
    // Failures of an operation are expected here and not in `out`, while a failed status query is
    // printed to `out`.
    std::string log;
    int exit;
    // The exact sequence, so an extra or missing call fails the row even when the texts are right.
    std::vector<std::string> calls;
};

const Status kOk = ok();

// The rows fix which failures end a command. In uninstall_running the stop fails, yet uninstall
// still runs and the exit code is 0. In restart_stopped the failed stop is logged and the start
// goes ahead, again with 0; only a failed start gives 1. Command words must match exactly:
// "Install" and " start" are refused with a list of valid words, exit code 0 and no call to the
// manager.
std::vector<CommandCase> commandCases() {
    // The explicit return type turns the failure into the Status that the row's fields hold.
    auto err = [](const char* text) -> Status { return fail(text); };
    return {
        {"install_when_exists",
         "install",
         {ServiceStatus::Stopped},
         kOk,
         kOk,
         kOk,
         kOk,
         "Service already exists with status: 2\nUse 'tolm -s uninstall' to remove it first.\n",
         "",
         0,
         {"status"}},
        {"install_fresh",
         "install",
         {notInstalled(), ServiceStatus::Stopped},
         kOk,
         kOk,
         kOk,
         kOk,
         "Service installed successfully.\n"
         "Service status after installation: 2 (Stopped - Service is installed but not running)\n",
         "",
         0,
         {"status", "install", "status"}},
        {"install_fails",
         "install",
         {},
         err("cannot create the service TOLMService: Access is denied"),
         kOk,
         kOk,
         kOk,
         "",
         "Failed to install service: cannot create the service TOLMService: Access is denied\n",
         1,
         {"status", "install"}},
        {"install_then_status_fails",
         "install",
         {notInstalled(), fail("cannot open the service manager: busy")},
         kOk,
         kOk,
         kOk,
         kOk,
         "Service installed successfully.\n"
         "Warning: Could not verify service status after installation: cannot open the service "
         "manager: busy\n",
         "",
         0,
         {"status", "install", "status"}},
        {"uninstall_running",
         "uninstall",
         {ServiceStatus::Running},
         kOk,
         kOk,
         kOk,
         err("the service did not stop within 30 seconds"),
         "Stopping service before uninstall...\nService uninstalled successfully.\n",
         "",
         0,
         {"status", "stop", "uninstall"}},
        {"uninstall_stopped",
         "uninstall",
         {ServiceStatus::Stopped},
         kOk,
         kOk,
         kOk,
         kOk,
         "Service uninstalled successfully.\n",
         "",
         0,
         {"status", "uninstall"}},
        {"uninstall_not_installed",
         "uninstall",
         {},
         kOk,
         err(platform::kServiceNotInstalled),
         kOk,
         kOk,
         "",
         "Failed to uninstall service: the service is not installed\n",
         1,
         {"status", "uninstall"}},
        {"start",
         "start",
         {},
         kOk,
         kOk,
         kOk,
         kOk,
         "Service started successfully.\n",
         "",
         0,
         {"start"}},
        {"start_fails",
         "start",
         {},
         kOk,
         kOk,
         err("An instance of the service is already running"),
         kOk,
         "",
         "Failed to start service: An instance of the service is already running\n",
         1,
         {"start"}},
        {"stop",
         "stop",
         {},
         kOk,
         kOk,
         kOk,
         kOk,
         "Service stopped successfully.\n",
         "",
         0,
         {"stop"}},
        {"stop_fails",
         "stop",
         {},
         kOk,
         kOk,
         kOk,
         err("the service is not running"),
         "",
         "Failed to stop service: the service is not running\n",
         1,
         {"stop"}},
        {"restart_running",
         "restart",
         {},
         kOk,
         kOk,
         kOk,
         kOk,
         "Service stopped successfully.\nService restarted successfully.\n",
         "",
         0,
         {"stop", "start"}},
        {"restart_stopped",
         "restart",
         {},
         kOk,
         kOk,
         kOk,
         err("the service is not running"),
         "Service restarted successfully.\n",
         "Failed to stop service during restart: the service is not running\n",
         0,
         {"stop", "start"}},
        {"restart_start_fails",
         "restart",
         {},
         kOk,
         kOk,
         err(platform::kServiceNotInstalled),
         err(platform::kServiceNotInstalled),
         "",
         "Failed to stop service during restart: the service is not installed\n"
         "Failed to start service during restart: the service is not installed\n",
         1,
         {"stop", "start"}},
        {"status_running",
         "status",
         {ServiceStatus::Running},
         kOk,
         kOk,
         kOk,
         kOk,
         "Service status: 1 (Running - Service is currently running)\n",
         "",
         0,
         {"status"}},
        {"status_stopped",
         "status",
         {ServiceStatus::Stopped},
         kOk,
         kOk,
         kOk,
         kOk,
         "Service status: 2 (Stopped - Service is installed but not running)\n",
         "",
         0,
         {"status"}},
        {"status_not_installed",
         "status",
         {},
         kOk,
         kOk,
         kOk,
         kOk,
         "Failed to get service status: the service is not installed\n",
         "",
         0,
         {"status"}},
        {"invalid_capitalised",
         "Install",
         {},
         kOk,
         kOk,
         kOk,
         kOk,
         "Invalid service command: Install\nValid commands are: install, uninstall, start, stop, "
         "restart, status\n",
         "",
         0,
         {}},
        {"invalid_upper",
         "STATUS",
         {},
         kOk,
         kOk,
         kOk,
         kOk,
         "Invalid service command: STATUS\nValid commands are: install, uninstall, start, stop, "
         "restart, status\n",
         "",
         0,
         {}},
        {"invalid_padded",
         " start",
         {},
         kOk,
         kOk,
         kOk,
         kOk,
         "Invalid service command:  start\nValid commands are: install, uninstall, start, stop, "
         "restart, status\n",
         "",
         0,
         {}},
    };
}

TEST_F(ServiceControlTest, EveryCommandRow) {
    for (const auto& c : commandCases()) {
        SCOPED_TRACE(c.name);
        // The log belongs to the fixture and lives through all rows, unlike the manager and the
        // output stream, which are made anew for each one.
        log_.clear();
        FakeManager m;
        // Copied element by element because the row keeps a vector and the fake needs a deque to
        // pop from the front.
        m.statuses.assign(c.statuses.begin(), c.statuses.end());
        m.install = c.install;
        m.uninstall = c.uninstall;
        m.start = c.start;
        m.stop = c.stop;
        std::ostringstream out;
        int exit = runServiceCommand(c.command, out, fakeFactory(m));
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(log_.text(), c.log);
        EXPECT_EQ(exit, c.exit);
        EXPECT_EQ(m.calls, c.calls);
    }
}

// The config is captured when the factory is called, so any command would do; status is used
// because it changes nothing. The name and recovery settings are what a real installation would be
// registered with.
TEST_F(ServiceControlTest, HandleMadeWithTheRegistration) {
    FakeManager m;
    m.statuses.push_back(ServiceStatus::Running);
    std::ostringstream out;
    runServiceCommand("status", out, fakeFactory(m));
    EXPECT_EQ(m.config.name, "TOLMService");
    EXPECT_EQ(m.config.displayName, "Tolmarin");
    EXPECT_EQ(m.config.description, "Backup agent for Hyper-V VMs");
    EXPECT_EQ(m.config.executablePath, "");
    // Restart after a minute, twice; the count starts again after a day.
    EXPECT_EQ(m.config.recovery.restartDelay, std::chrono::seconds(60));
    EXPECT_EQ(m.config.recovery.restarts, 2);
    EXPECT_EQ(m.config.recovery.resetPeriod, std::chrono::hours(24));
}

// The host is made before the command word is looked at. "bogus" therefore gives 1 and the
// creation error here, whereas an invalid word with a working factory gives 0 and the list of
// valid commands.
TEST_F(ServiceControlTest, HandleFailureIsFatalEvenForAnInvalidWord) {
    for (const char* command : {"status", "bogus"}) {
        log_.clear();
        std::ostringstream out;
        EXPECT_EQ(runServiceCommand(command, out, failingFactory()), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(log_.text(), "Failed to create service: cannot find the running executable\n");
    }
}

// The outer entry point must hand on the 1 of a failed operation, with the same log line, and not
// turn it into success.
TEST_F(ServiceControlTest, FatalFailureGivesStatusOneToTheCaller) {
    FakeManager m;
    m.start = fail("refused");
    std::ostringstream out;
    EXPECT_EQ(handleServiceCommand("start", out, fakeFactory(m)), 1);
    EXPECT_EQ(log_.text(), "Failed to start service: refused\n");
}

// Codes 1 and 2 are the numbers printed in the status lines of the command table. A code outside 0
// to 2, negative ones included, is echoed back in the text instead of being mapped to a known
// state.
TEST(ServiceControl, StatusDescriptions) {
    EXPECT_EQ(getServiceStatusDescription(0), "Unknown - Service status cannot be determined");
    EXPECT_EQ(getServiceStatusDescription(1), "Running - Service is currently running");
    EXPECT_EQ(getServiceStatusDescription(2), "Stopped - Service is installed but not running");
    EXPECT_EQ(getServiceStatusDescription(3), "Undefined status code: 3");
    EXPECT_EQ(getServiceStatusDescription(-1), "Undefined status code: -1");
}

// The notice depends on the service state: running promises that changes are picked up, stopped
// tells how to start the service, and a failed query says only that the state is unknown. The
// cause of that failure goes to the log, not to the user.
TEST_F(ServiceControlTest, NotifyServiceUpdate) {
    struct Case {
        const char* name;
        std::vector<Result<ServiceStatus>> statuses;
        std::string out, log;
    };
    const std::vector<Case> cases = {
        {"running",
         {ServiceStatus::Running},
         "Job schedule updated. Service is running - changes will be applied automatically.\n"
         "\xE2\x9C\x93 Job configuration saved. Service will apply changes automatically.\n",
         "Service running after: Job schedule updated - jobs.cfg updated, service will reload on "
         "next timer check\n"},
        {"stopped",
         {ServiceStatus::Stopped},
         "Job schedule updated. Service is not running - start service to enable scheduled "
         "backups.\n"
         "  Run: tolm -s start\n",
         "Service not running after: Job schedule updated\n"},
        {"not_installed",
         {},
         "Job schedule updated. Service status could not be determined.\n",
         "Service status check failed: the service is not installed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        FakeManager m;
        m.statuses.assign(c.statuses.begin(), c.statuses.end());
        std::ostringstream out;
        notifyServiceUpdate("Job schedule updated", out, fakeFactory(m));
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(log_.text(), c.log);
        // Exactly one query and nothing else: saving a job must not start, stop or restart the
        // service.
        EXPECT_EQ(m.calls, std::vector<std::string>{"status"});
    }
}

// Without a host not even the "could not be determined" line is printed. This differs from the
// not_installed case above, where a host exists and its query fails.
TEST_F(ServiceControlTest, NotifyWithoutAHandleOnlyLogs) {
    std::ostringstream out;
    notifyServiceUpdate("Backup job removed", out, failingFactory());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(log_.text(), "Error checking service status: cannot find the running executable\n");
}

// `-s status` reads the jobs file as the service does: when it is there but
// cannot be read, a line after the status says so and names what is wrong;
// otherwise the output is the status line alone.
TEST_F(ServiceControlTest, StatusSaysWhenTheJobsFileCannotBeRead) {
    tolm::testing::TempDir dir;
    const std::string file = dir.file("jobs.cfg");
    // The common start of each warning, up to the file's path. What follows names the particular
    // fault.
    const std::string warning =
        "Warning: the jobs file could not be read, so the service runs no backups from it until "
        "it is corrected: jobs file " +
        file + ": ";
    struct Case {
        // A missing file and an empty one are different cases, so the absence needs a value of its
        // own.
        std::optional<std::string> content;  // nullopt: no file
        std::string added;                   // after the status line
    };
    // The first four rows must add nothing: no file, blank text, an object with config and jobs,
    // and a bare array of jobs. The last two have a wrong type in one place, such as "3" in quotes
    // where 3 is accepted. In the last row catchUpMissed is 1 and only "enabled" is named; entries
    // are counted from 1.
    const Case cases[] = {
        {std::nullopt, ""},
        {" \r\n", ""},
        {R"({"config": {"backupFolder": "B", "keepBackups": 3}, "jobs": []})", ""},
        {R"([{"job_id": "1"}])", ""},
        {R"({"config": {"keepBackups": "3"}})",
         warning + "\"config\": \"keepBackups\" must be a whole number from 0 to 2147483647, "
                   "not \"3\"\n"},
        {R"({"jobs": [{"job_id": "7", "catchUpMissed": 1, "enabled": "yes"}]})",
         warning + "\"jobs\" entry 1 (JobID: 7): \"enabled\" must be true or false, not "
                   "\"yes\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("<none>"));
        // Clears what the previous row wrote, so a row without content really runs without a file.
        // Removing a file that does not exist is not an error.
        std::filesystem::remove(file);
        if (c.content) tolm::testing::writeFile(file, *c.content);
        // The warning must not depend on the service state: it follows the status line whether the
        // query succeeds or fails, and the exit code stays 0 in both cases.
        for (bool installed : {true, false}) {
            FakeManager m;
            // Otherwise the queue stays empty, which the fake answers as not installed.
            if (installed) m.statuses = {ServiceStatus::Running};
            std::ostringstream out;
            EXPECT_EQ(runServiceCommand("status", out, fakeFactory(m), file), 0);
            EXPECT_EQ(out.str(),
                      (installed ? "Service status: 1 (Running - Service is currently running)\n"
                                 : "Failed to get service status: the service is not installed\n") +
                          c.added);
        }
    }
    // Text that is not JSON at all. The parser's own message is only searched for "parse error",
    // so its exact wording and position details are left open, unlike the full comparisons above.
    tolm::testing::writeFile(file, "{ broken");
    FakeManager m;
    std::ostringstream out;
    runServiceCommand("status", out, fakeFactory(m), file);
    EXPECT_NE(out.str().find(warning), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("parse error"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tolm
