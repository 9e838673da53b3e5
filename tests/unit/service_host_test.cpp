// The POSIX stand-in of the service framework, driven against a copy of the
// helper program that runs as the service (see helpers/service_modes.cpp).
#include "platform/service_host.h"
#include "test_util.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ServiceHostPosixTest : public ::testing::Test {
  protected:
    void SetUp() override {
        exe_ = dir_ / "svc-stand-in";
        fs::copy_file(fs::path(TOLM_TEST_HELPERS_DIR) / "unit_test_helper", exe_);
        auto made = ServiceHost::create(
            nullptr,
            {"TOLMService", "Tolmarin", "Backup agent for Hyper-V VMs", exe_, "logs/tolm.log"});
        ASSERT_TRUE(made) << made.error().message;
        host_ = std::move(*made);
    }

    void TearDown() override {
        // Never leave a stand-in running behind a failed test.
        if (host_ && host_->status() == ServiceStatus::Running) (void)host_->stop();
    }

    std::string events() const { return readFile(dir_ / "events.txt"); }
    fs::path pidFile() const { return dir_ / "TOLMService.pid"; }
    pid_t recordedPid() const { return static_cast<pid_t>(std::stol(readFile(pidFile()))); }
    void recordPid(pid_t pid) const { std::ofstream(pidFile()) << pid << "\n"; }

    static std::string errorOf(const Status& st) { return st ? "" : st.error().message; }
    static std::string errorOf(const Result<ServiceStatus>& st) {
        return st ? "" : st.error().message;
    }

    testing::TempDir tmp_{"svc-host"};
    fs::path dir_ = tmp_.path();
    fs::path exe_;
    std::unique_ptr<ServiceHost> host_;
};

TEST_F(ServiceHostPosixTest, NotInstalledIsAnErrorForEveryControl) {
    EXPECT_EQ(errorOf(host_->status()), kServiceNotInstalled);
    EXPECT_EQ(errorOf(host_->uninstall()), kServiceNotInstalled);
    EXPECT_EQ(errorOf(host_->start()), kServiceNotInstalled);
    EXPECT_EQ(errorOf(host_->stop()), kServiceNotInstalled);
}

TEST_F(ServiceHostPosixTest, InstallStartStopUninstallRoundTrip) {
    ASSERT_TRUE(host_->install());
    EXPECT_EQ(errorOf(host_->install()), "the service already exists");
    std::string registration = readFile(dir_ / "TOLMService.service");
    EXPECT_NE(registration.find("\"Tolmarin\""), std::string::npos) << registration;
    EXPECT_NE(registration.find("\"Backup agent for Hyper-V VMs\""), std::string::npos)
        << registration;
    EXPECT_NE(registration.find(exe_.string()), std::string::npos) << registration;

    EXPECT_EQ(host_->status(), ServiceStatus::Stopped);
    EXPECT_EQ(errorOf(host_->stop()), "the service is not running");

    ASSERT_TRUE(host_->start());
    EXPECT_EQ(host_->status(), ServiceStatus::Running);
    EXPECT_EQ(errorOf(host_->start()), "the service is already running");
    ASSERT_TRUE(waitFor([&] { return events() == "start\n"; })) << events();

    // Detached: a session of its own, "/" as working folder, no terminal.
    pid_t pid = recordedPid();
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::path("/"));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), fs::path("/dev/null"));

    ASSERT_TRUE(host_->stop());
    EXPECT_EQ(events(), "start\nstop\nrun ok\n");
    EXPECT_EQ(host_->status(), ServiceStatus::Stopped);
    EXPECT_FALSE(fs::exists(pidFile()));

    // A second process can be started after the first ended.
    ASSERT_TRUE(host_->start());
    EXPECT_NE(recordedPid(), pid);
    ASSERT_TRUE(host_->stop());

    ASSERT_TRUE(host_->uninstall());
    EXPECT_EQ(errorOf(host_->status()), kServiceNotInstalled);
    EXPECT_FALSE(fs::exists(dir_ / "TOLMService.service"));
}

// The stand-in records the recovery actions in its registration, and only
// when there are any.
TEST_F(ServiceHostPosixTest, InstallRecordsTheRecoveryActions) {
    ASSERT_TRUE(host_->install());
    EXPECT_EQ(readFile(dir_ / "TOLMService.service").find("recovery"), std::string::npos);
    ASSERT_TRUE(host_->uninstall());

    auto made = ServiceHost::create(
        nullptr, {"TOLMService", "Tolmarin", "Backup agent", exe_, "logs/tolm.log", {60s, 2, 24h}});
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE((*made)->install());
    const auto reg = nlohmann::json::parse(readFile(dir_ / "TOLMService.service"));
    EXPECT_EQ(reg.at("recovery"), nlohmann::json({{"restart_delay_seconds", 60},
                                                  {"restarts", 2},
                                                  {"reset_period_seconds", 86400}}));
    EXPECT_EQ((*made)->status(), ServiceStatus::Stopped);
    ASSERT_TRUE((*made)->uninstall());
}

TEST_F(ServiceHostPosixTest, RecordedPidThatIsNotTheServiceReadsAsStopped) {
    ASSERT_TRUE(host_->install());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    recordPid(child);  // a process that has ended
    EXPECT_EQ(host_->status(), ServiceStatus::Stopped);

    recordPid(::getpid());  // alive, but another program
    EXPECT_EQ(host_->status(), ServiceStatus::Stopped);
    EXPECT_EQ(errorOf(host_->stop()), "the service is not running");

    std::ofstream(pidFile()) << "garbage\n";
    EXPECT_EQ(host_->status(), ServiceStatus::Stopped);

    // A stale record does not block a start.
    recordPid(::getpid());
    ASSERT_TRUE(host_->start());
    EXPECT_NE(recordedPid(), ::getpid());
    ASSERT_TRUE(host_->stop());
}

// A service that ends during its start-up: start() reads its exit status and
// names the log file beside the registered executable.
TEST_F(ServiceHostPosixTest, StartReportsAServiceThatStopsDuringStartup) {
    ASSERT_TRUE(host_->install());
    const std::string log = (dir_ / "logs" / "tolm.log").string();
    std::ofstream(dir_ / "fail-start") << "";
    Status st = host_->start();
    EXPECT_EQ(errorOf(st), startupStoppedText(1, log));
    EXPECT_EQ(errorOf(st), "the service stopped during start-up (exit code 1); see " + log);
    EXPECT_EQ(host_->status(), ServiceStatus::Stopped);
    EXPECT_FALSE(fs::exists(pidFile()));
    EXPECT_EQ(events(), "run failed: start refused\n");

    fs::remove(dir_ / "fail-start");
    std::ofstream(dir_ / "fail-startup") << "4";
    EXPECT_EQ(errorOf(host_->start()), startupStoppedText(4, log));
    EXPECT_EQ(events(), "run failed: start refused\nstart\nrun exit 4\n");
    EXPECT_EQ(host_->status(), ServiceStatus::Stopped);
}

// start() returns only once the start-up has succeeded.
TEST_F(ServiceHostPosixTest, StartWaitsForTheStartupToSucceed) {
    ASSERT_TRUE(host_->install());
    std::ofstream(dir_ / "slow-startup") << "700";
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(host_->start());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 600ms);
    EXPECT_EQ(host_->status(), ServiceStatus::Running);
    ASSERT_TRUE(host_->stop());
}

// The running service is told by the lock it holds on its pid file, not by
// its executable: a rebuilt executable still reads as running, and a second
// start is refused.
TEST_F(ServiceHostPosixTest, RebuiltExecutableStillReadsAsRunning) {
    ASSERT_TRUE(host_->install());
    ASSERT_TRUE(host_->start());
    pid_t pid = recordedPid();
    fs::path rebuilt = dir_ / "rebuilt";
    fs::copy_file(exe_, rebuilt);
    fs::rename(rebuilt, exe_);  // a new file under the registered name
    EXPECT_EQ(host_->status(), ServiceStatus::Running);
    EXPECT_EQ(errorOf(host_->start()), "the service is already running");
    EXPECT_EQ(recordedPid(), pid);
    ASSERT_TRUE(host_->stop());
    EXPECT_EQ(host_->status(), ServiceStatus::Stopped);
}

TEST_F(ServiceHostPosixTest, StartReportsAnExecutableThatCannotRun) {
    ASSERT_TRUE(host_->install());
    fs::remove(exe_);
    Status st = host_->start();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("cannot run " + exe_.string()), std::string::npos)
        << st.error().message;
    EXPECT_EQ(host_->status(), ServiceStatus::Stopped);
}

TEST_F(ServiceHostPosixTest, InterruptCallsTheStopHook) {
    ASSERT_TRUE(host_->install());
    ASSERT_TRUE(host_->start());
    ASSERT_TRUE(waitFor([&] { return events() == "start\n"; })) << events();
    ASSERT_EQ(::kill(recordedPid(), SIGINT), 0);
    EXPECT_TRUE(waitFor([&] { return host_->status() == ServiceStatus::Stopped; }));
    EXPECT_TRUE(waitFor([&] { return events() == "start\nstop\nrun ok\n"; })) << events();
}

// A stop during the start-up is served without waiting for the start-up to
// end: the stop hook runs and the service ends cleanly.
TEST_F(ServiceHostPosixTest, StopDuringTheStartupIsServed) {
    ASSERT_TRUE(host_->install());
    std::ofstream(dir_ / "slow-startup") << "60000";
    const std::string log = (dir_ / "logs" / "tolm.log").string();
    Status started = ok();
    std::thread starting([&] { started = host_->start(); });
    ASSERT_TRUE(waitFor([&] { return events() == "start\n"; })) << events();
    ASSERT_TRUE(waitFor([&] { return host_->status() == ServiceStatus::Running; }));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(host_->stop());
    starting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    EXPECT_EQ(errorOf(started), startupStoppedText(0, log));
    EXPECT_EQ(events(), "start\nstop\nrun ok\n");
}

TEST_F(ServiceHostPosixTest, UninstallKeepsTheRecordOfARunningService) {
    ASSERT_TRUE(host_->install());
    ASSERT_TRUE(host_->start());
    pid_t pid = recordedPid();
    ASSERT_TRUE(host_->uninstall());
    EXPECT_EQ(errorOf(host_->status()), kServiceNotInstalled);
    EXPECT_TRUE(fs::exists(pidFile()));
    // Put it back to let the fixture stop the orphan.
    ASSERT_TRUE(host_->install());
    EXPECT_EQ(recordedPid(), pid);
    EXPECT_EQ(host_->status(), ServiceStatus::Running);
}

TEST_F(ServiceHostPosixTest, SystemLoggerOpens) {
    EXPECT_TRUE(host_->openSystemLogger());
}

}  // namespace
}  // namespace tolm::platform

namespace tolm::platform {
namespace {

// A service-manager refusal for want of rights (Windows error 5) carries the
// hint to elevate; any other error only its own text.
TEST(ServiceManagerError, AccessDeniedAddsTheElevationHint) {
    struct Case {
        unsigned long code;
        std::string text, want;
    };
    const std::vector<Case> cases = {
        {5, "Access is denied",
         "cannot open the service manager: Access is denied. Run tolm from an elevated "
         "(administrator) command prompt."},
        {1060, "The specified service does not exist as an installed service",
         "cannot open the service manager: The specified service does not exist as an installed "
         "service"},
        {1056, "An instance of the service is already running",
         "cannot open the service manager: An instance of the service is already running"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serviceManagerError("cannot open the service manager", c.code, c.text).message,
                  c.want);
}

// The state reported to the service manager never goes back once the
// service is stopping, whichever thread reports last.
TEST(ServiceStatusOrder, NeverAnEarlierStateAfterStopPending) {
    using R = ReportedState;
    struct Case {
        std::optional<R> last;
        R next;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, R::StartPending, true},    {R::StartPending, R::StartPending, true},
        {R::StartPending, R::Running, true},      {R::StartPending, R::StopPending, true},
        {R::Running, R::StopPending, true},       {R::Running, R::Stopped, true},
        {R::StopPending, R::StopPending, true},   {R::StopPending, R::Stopped, true},
        {R::StopPending, R::StartPending, false}, {R::StopPending, R::Running, false},
        {R::Stopped, R::Running, false},          {R::Stopped, R::StartPending, false},
        {R::Stopped, R::StopPending, false},      {R::Stopped, R::Stopped, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mayReportAfter(c.last, c.next), c.allowed)
            << (c.last ? static_cast<int>(*c.last) : -1) << " -> " << static_cast<int>(c.next);
    }
}

}  // namespace
}  // namespace tolm::platform
