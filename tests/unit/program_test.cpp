#include "service/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "schedule_fakes.h"

namespace tolm {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::localTime;
using testing::LogCapture;
using testing::RecordingEvents;

// What a Program under test uses. Each test's Program is destroyed before
// them, and a destroyed Program has joined its tasks: none of them uses the
// store, the queue or the folder afterwards.
struct ProgramParts {
    testing::TempDir dir;
    JobStore ownStore;
    TimerQueue ownQueue;
    ActiveJobs ownActive;
    JobStore* store = &ownStore;
    TimerQueue* queue = &ownQueue;
    ActiveJobs* active = &ownActive;
};

ProgramOptions optionsFor(const ProgramParts& l, std::function<void()> prepare = {}) {
    ProgramOptions o;
    if (prepare)
        o.prepare = [prepare = std::move(prepare)] {
            prepare();
            return ok();
        };
    o.probe = [] { return true; };
    o.startBackup = [](JobStore&, const std::string&, const CancelToken&) { return ok(); };
    o.store = l.store;
    o.timers = l.queue;
    o.active = l.active;
    o.now = &FakeClock::now;
    o.monitor = [](std::stop_token) { TOLM_LOG("test monitor started"); };
    return o;
}

// The start-up's outcome, waited for within a generous bound.
std::optional<int> waitReady(Program& program) {
    std::optional<int> outcome;
    for (int i = 0; i < 100 && !outcome; ++i) outcome = program.waitStartup(100ms);
    return outcome;
}

// The outcome of a start-up that went on after it said it was ready.
std::optional<int> waitSettled(Program& program) {
    std::optional<int> outcome;
    for (int i = 0; i < 100 && !outcome; ++i) outcome = program.waitSettled(100ms);
    return outcome;
}

const char* kThreeJobs =
    R"({"config": {"backupFolder": "/srv/backup"}, "jobs": [
  {"job_id": "1", "vm_name": "a", "schedule": "daily", "time": "11:00", "enabled": true},
  {"job_id": "2", "vm_name": "b", "schedule": "weekly", "time": "11:00", "day": "Friday", "enabled": true},
  {"job_id": "3", "vm_name": "c", "schedule": "monthly", "time": "11:00", "date": "9", "enabled": true}]})";

class ProgramTest : public ::testing::Test {
  protected:
    ProgramTest() {
        FakeClock::set(localTime(2025, 8, 6, 10, 0));
        state.store->setPaths(state.dir.file("jobs.cfg"), state.dir.file("backup"));
    }
    testing::ZoneGuard tz{"UTC"};
    ProgramParts state;
    LogCapture log;
};

TEST_F(ProgramTest, StartReturnsBeforeTheStartupTaskPreparesAnything) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    Program program(optionsFor(state, [go] { go.wait(); }));
    ASSERT_TRUE(program.Start());
    EXPECT_FALSE(log.has("Logging system initialized"));
    release.set_value();

    // No jobs file: the failure is logged and the service still comes up.
    ASSERT_TRUE(log.waitFor("Service is now fully operational at 2025-08-06 10:00:00"));
    ASSERT_TRUE(log.waitFor("test monitor started"));
    const auto lines = log.lines();
    const std::vector<std::string> head = {
        "=== SERVICE STARTING ===",
        "Service startup initiated at 2025-08-06 10:00:00",
        "Logging system initialized",
        "Validating PowerShell commands...",
        "PowerShell command validation completed",
        "Loading job configurations and settings...",
    };
    ASSERT_GE(lines.size(), head.size() + 1);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(head.size())),
        head);
    size_t i = head.size();
    while (i < lines.size() && lines[i] != "=== SERVICE STARTUP COMPLETE ===")
        ++i;  // the store's own lines
    ASSERT_LT(i, lines.size());
    EXPECT_TRUE(lines[i - 1].starts_with("Failed to load jobs: ")) << lines[i - 1];
    EXPECT_EQ(lines[i + 1], "=== SERVICE MAIN LOOP STARTING ===");
    EXPECT_EQ(lines[i + 2], "Service main loop initiated at 2025-08-06 10:00:00");
    EXPECT_EQ(lines[i + 3], "Setting up initial job timers...");
    EXPECT_EQ(lines[i + 4], "=== TIMER SETUP STARTING ===");
    EXPECT_TRUE(log.has("  - Active timers: 0 -> 0 (change: +0)"));
    EXPECT_LT(log.indexOf("Timer setup completed at 2025-08-06 10:00:00"),
              log.indexOf("Starting file monitoring for jobs.cfg..."));
    EXPECT_LT(log.indexOf("Starting file monitoring for jobs.cfg..."),
              log.indexOf("=== SERVICE FULLY OPERATIONAL ==="));
    EXPECT_EQ(program.scheduler().timerCount(), 0u);
}

TEST_F(ProgramTest, LoadsTheJobsArmsTheirTimersAndStopClearsThem) {
    testing::writeFile(state.store->jobsFile(), kThreeJobs);
    Program program(optionsFor(state));
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(log.waitFor("Service is now fully operational at 2025-08-06 10:00:00"));
    ASSERT_TRUE(
        log.waitFor("test monitor started"));  // its own task: before or after the line above
    EXPECT_TRUE(log.has("Jobs loaded successfully - 3 jobs found"));
    EXPECT_TRUE(log.has("Configuration loaded successfully - Backup folder: /srv/backup"));
    EXPECT_EQ(program.scheduler().timerCount(), 3u);

    log.clear();
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "=== SERVICE STOPPING ===");
    EXPECT_EQ(lines[1], "Service stop initiated at 2025-08-06 10:00:00");
    std::vector<std::string> ids;
    for (int k = 1; k <= 3; ++k) {
        const std::string& l = lines[static_cast<size_t>(k + 1)];
        const std::string tail = " (" + std::to_string(k) + "/3)";
        ASSERT_TRUE(l.starts_with("Stopped timer for job ") && l.ends_with(tail)) << l;
        ids.push_back(l.substr(22, l.size() - 22 - tail.size()));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(lines[5], "All 3 timers stopped and cleared");
    EXPECT_EQ(lines[6], "=== SERVICE STOPPED ===");
    EXPECT_EQ(lines[7], "Service stopped at 2025-08-06 10:00:00");
    EXPECT_EQ(program.scheduler().timerCount(), 0u);
    EXPECT_EQ(state.queue->pendingCount(), 0u);
}

TEST_F(ProgramTest, StopWithNoTimers) {
    Program program(optionsFor(state));
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "=== SERVICE STOPPING ===",
                               "Service stop initiated at 2025-08-06 10:00:00",
                               "All 0 timers stopped and cleared",
                               "=== SERVICE STOPPED ===",
                               "Service stopped at 2025-08-06 10:00:00",
                           }));
}

// A start-up that fails stops the service with an exit code of its kind:
// the reason is logged and reported as an error event naming the log file,
// and the main loop never runs.
TEST_F(ProgramTest, FailedStartupReportsItsExitCode) {
    struct Case {
        const char* name;
        bool logOpens;
        bool systemLogOpens;
        bool probeOk;
        int code;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"log", false, true, true, kExitLogUnavailable,
         "the log file cannot be opened: open /x/logs/tolm.log: Permission denied"},
        {"system log", true, false, true, kExitSystemLogUnavailable,
         "the system log cannot be opened: no event source"},
        // The log file's failure is the one reported when both fail.
        {"both logs", false, false, true, kExitLogUnavailable,
         "the log file cannot be opened: open /x/logs/tolm.log: Permission denied"},
        {"powershell", true, true, false, kExitPowerShellFailed, "the PowerShell check failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        RecordingEvents events;
        ProgramOptions o = optionsFor(state);
        bool logOpens = c.logOpens;
        o.prepare = [logOpens]() -> Status {
            if (!logOpens) return fail("open /x/logs/tolm.log: Permission denied");
            return ok();
        };
        bool systemLogOpens = c.systemLogOpens;
        o.openSystemLog = [systemLogOpens]() -> Status {
            if (!systemLogOpens) return fail("no event source");
            return ok();
        };
        bool probeOk = c.probeOk;
        o.probe = [probeOk] { return probeOk; };
        o.events = &events;
        o.logFile = [] { return std::string("/x/logs/tolm.log"); };
        Program program(o);
        ASSERT_TRUE(program.Start());
        std::optional<int> outcome;
        for (int i = 0; i < 100 && !outcome; ++i) outcome = program.waitStartup(100ms);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, c.code);
        EXPECT_EQ(program.state(), ServiceState::Stopped);
        EXPECT_TRUE(log.has("=== SERVICE START-UP FAILED ==="));
        EXPECT_TRUE(log.has("Service start-up failed: " + c.reason + " (exit code " +
                            std::to_string(c.code) + ")"));
        EXPECT_FALSE(log.has("=== SERVICE STARTUP COMPLETE ==="));
        EXPECT_FALSE(log.has("=== SERVICE MAIN LOOP STARTING ==="));
        auto all = events.all();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].type, EventType::Error);
        EXPECT_EQ(all[0].id, event_id::kStartupFailed);
        EXPECT_EQ(all[0].text, "The Tolmarin service could not start: " + c.reason +
                                   " (exit code " + std::to_string(c.code) +
                                   "). See the log file /x/logs/tolm.log");
    }
}

TEST_F(ProgramTest, ReadyOnlyAfterTheJobsFileIsLoaded) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    RecordingEvents events;
    ProgramOptions o = optionsFor(state);
    o.probe = [go] {
        go.wait();
        return true;
    };
    o.events = &events;
    o.logFile = [] { return std::string("/x/logs/tolm.log"); };
    testing::writeFile(state.store->jobsFile(), kThreeJobs);
    Program program(o);
    ASSERT_TRUE(program.Start());
    EXPECT_EQ(program.waitStartup(50ms), std::nullopt);
    release.set_value();
    std::optional<int> outcome;
    for (int i = 0; i < 100 && !outcome; ++i) outcome = program.waitStartup(100ms);
    EXPECT_EQ(outcome, 0);
    EXPECT_TRUE(log.has("Jobs loaded successfully - 3 jobs found"));
    ASSERT_TRUE(log.waitFor("Service is now fully operational at 2025-08-06 10:00:00"));

    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    auto all = events.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].type, EventType::Information);
    EXPECT_EQ(all[0].id, event_id::kServiceStarted);
    EXPECT_EQ(all[0].text,
              "The Tolmarin service started: 3 job(s), backup folder /srv/backup, log file "
              "/x/logs/tolm.log.");
    EXPECT_EQ(all[1].type, EventType::Information);
    EXPECT_EQ(all[1].id, event_id::kServiceStopped);
    EXPECT_EQ(all[1].text, "The Tolmarin service stopped.");
}

// Stop cancels the backups in progress with the reason it was given and
// waits until they have ended.
TEST_F(ProgramTest, StopCancelsRunningBackupsAndWaitsForThem) {
    for (auto reason : {platform::StopReason::Stop, platform::StopReason::Shutdown}) {
        log.clear();
        std::atomic<CancelReason> seen{CancelReason::None};
        std::promise<void> started;
        ProgramOptions o = optionsFor(state);
        o.startBackup = [&seen, &started](JobStore&, const std::string&,
                                          const CancelToken& cancel) {
            started.set_value();
            while (cancel.sleepFor(10s)) {
            }
            std::this_thread::sleep_for(100ms);  // the VM's restart, say
            seen.store(cancel.reason());
            return fail("cancelled");
        };
        RecordingEvents events;
        o.events = &events;
        testing::writeFile(state.store->jobsFile(), kThreeJobs);
        Program program(o);
        ASSERT_TRUE(program.Start());
        ASSERT_EQ(waitReady(program), 0);
        Job job = *state.store->findJob("1");
        std::thread backup([&program, job] { program.scheduler().executeScheduledBackup(job); });
        started.get_future().wait();
        EXPECT_TRUE(program.Stop(reason));
        EXPECT_EQ(seen.load(), reason == platform::StopReason::Shutdown
                                   ? CancelReason::SystemShutdown
                                   : CancelReason::ServiceStop);
        EXPECT_LT(log.indexOf(reason == platform::StopReason::Shutdown
                                  ? "Cancelling 1 running backup(s) for the system shutdown..."
                                  : "Cancelling 1 running backup(s) for the service stop..."),
                  log.indexOf("=== SERVICE STOPPED ==="));
        backup.join();
        auto all = events.all();
        ASSERT_EQ(all.size(), 2u);  // started, stopped
        EXPECT_EQ(all[1].text,
                  "The Tolmarin service stopped; 1 backup(s) in progress were cancelled.");
    }
}

// A backup whose timer fires once Stop has begun is not admitted: Stop could
// not wait for it.
TEST_F(ProgramTest, NoBackupIsAdmittedOnceStopBegan) {
    std::atomic<int> started{0};
    ProgramOptions o = optionsFor(state);
    o.startBackup = [&started](JobStore&, const std::string&, const CancelToken&) {
        ++started;
        return ok();
    };
    testing::writeFile(state.store->jobsFile(), kThreeJobs);
    Program program(o);
    ASSERT_TRUE(program.Start());
    ASSERT_EQ(waitReady(program), 0);
    Job job = *state.store->findJob("1");
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    program.scheduler().executeScheduledBackup(job);
    EXPECT_EQ(started.load(), 0);
    EXPECT_TRUE(log.has("Backup of job 1 not started: the service is stopping"));
    EXPECT_EQ(program.scheduler().timerCount(), 0u);
}

// A job whose backup is still running is not backed up a second time at once
// (its timer meeting a catch-up run); another job's backup runs beside it.
TEST_F(ProgramTest, AJobAlreadyBeingBackedUpIsNotStartedTwice) {
    std::promise<void> firstStarted, release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> runs1{0}, runs2{0};
    ProgramOptions o = optionsFor(state);
    o.startBackup = [&, go](JobStore&, const std::string& jobID, const CancelToken&) {
        if (jobID == "1" && ++runs1 == 1) {
            firstStarted.set_value();
            go.wait();
        }
        if (jobID == "2") ++runs2;
        return ok();
    };
    testing::writeFile(state.store->jobsFile(), kThreeJobs);
    Program program(o);
    ASSERT_TRUE(program.Start());
    ASSERT_EQ(waitReady(program), 0);
    Job job1 = *state.store->findJob("1");
    Job job2 = *state.store->findJob("2");
    std::thread first([&program, job1] { program.scheduler().executeScheduledBackup(job1); });
    firstStarted.get_future().wait();
    program.scheduler().executeScheduledBackup(job1);
    program.scheduler().executeScheduledBackup(job2);
    EXPECT_EQ(runs1.load(), 1);
    EXPECT_EQ(runs2.load(), 1);
    EXPECT_TRUE(log.has("Backup of job 1 not started: a backup of it is already running"));
    release.set_value();
    first.join();
    program.scheduler().executeScheduledBackup(job1);  // free again
    EXPECT_EQ(runs1.load(), 2);
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
}

// The program's backups are in its record of running backups for as long as
// they run, timer and catch-up runs alike: a catch-up run of a job whose
// timer run is in progress is skipped, and a run recorded there by anything
// else holds the job's timer run back and the stop until it ends.
TEST_F(ProgramTest, TheRecordOfRunningBackupsIsTheOneTheProgramAdmitsInto) {
    std::promise<void> firstStarted, release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> runs{0};
    ProgramOptions o = optionsFor(state);
    o.catchUpDelay = 0s;
    o.backupStopWait = 1h;
    o.startBackup = [&, go](JobStore&, const std::string& jobID, const CancelToken&) {
        EXPECT_EQ(state.active->startTime(jobID), FakeClock::now());
        if (++runs == 1) {
            firstStarted.set_value();
            go.wait();
        }
        return ok();
    };
    // Job 1 missed its run at 02:00 today; catch-up is on.
    std::string jobs = kThreeJobs;
    jobs.replace(jobs.find(R"("backupFolder": "/srv/backup")"),
                 std::string(R"("backupFolder": "/srv/backup")").size(),
                 R"("backupFolder": "/srv/backup", "catchUpMissed": true)");
    const std::string job1 = R"("time": "11:00", "enabled": true},)";
    jobs.replace(jobs.find(job1), job1.size(),
                 R"("time": "02:00", "last_backup": "2025-08-05 02:00:07", "enabled": true},)");
    testing::writeFile(state.store->jobsFile(), jobs);
    Program program(o);
    ASSERT_TRUE(program.Start());
    ASSERT_EQ(waitReady(program), 0);
    // The catch-up run of job 1 is the first backup; it holds.
    firstStarted.get_future().wait();
    EXPECT_EQ(state.active->snapshot(),
              (std::map<std::string, SystemTime>{{"1", FakeClock::now()}}));
    program.scheduler().executeScheduledBackup(*state.store->findJob("1"));
    EXPECT_TRUE(log.has("Backup of job 1 not started: a backup of it is already running"));
    release.set_value();
    ASSERT_TRUE(log.waitFor("Catch-up runs finished: 1 of 1 started")) << log.text();
    EXPECT_TRUE(state.active->empty());
    EXPECT_EQ(runs.load(), 1);

    // An entry made beside the program: job 2's timer run is refused, and the
    // stop waits for the entry (here until it is removed).
    ASSERT_TRUE(state.active->admit("2", FakeClock::now()));
    program.scheduler().executeScheduledBackup(*state.store->findJob("2"));
    EXPECT_TRUE(log.has("Backup of job 2 not started: a backup of it is already running"));
    EXPECT_EQ(runs.load(), 1);
    std::thread ends([&] {
        log.waitFor("Cancelling 1 running backup(s) for the service stop...");
        state.active->remove("2");
    });
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    ends.join();
    EXPECT_LT(log.indexOf("Cancelling 1 running backup(s) for the service stop..."),
              log.indexOf("=== SERVICE STOPPED ==="));
    EXPECT_FALSE(
        log.has("1 backup(s) did not end within 3600s of the stop; they end with the "
                "process"));
}

// A jobs file that is there but cannot be read does not start the service
// with no jobs in silence: an error event names the key and its value, and
// the monitor loads the corrected file without a restart. A later broken
// edit is reported the same way and keeps the jobs the service has.
TEST_F(ProgramTest, AnUnreadableJobsFileIsAnErrorAndItsCorrectionIsPickedUp) {
    RecordingEvents events;
    ProgramOptions o = optionsFor(state);
    o.events = &events;
    o.monitor = {};  // the real monitor, looking often
    o.monitorPeriod = 20ms;
    std::string broken = kThreeJobs;
    const std::string job2 = R"("job_id": "2", "vm_name": "b",)";
    broken.replace(broken.find(job2), job2.size(), job2 + R"( "keep_backups": -1,)");
    testing::writeFile(state.store->jobsFile(), broken);
    Program program(o);
    ASSERT_TRUE(program.Start());
    ASSERT_EQ(waitReady(program), 0);
    const std::string why = "jobs file " + state.store->jobsFile() +
                            ": \"jobs\" entry 2 (JobID: 2): \"keep_backups\" must be a whole "
                            "number from 0 to 2147483647, not -1";
    auto withID = [&](int id) {
        std::vector<std::string> texts;
        for (const auto& e : events.all())
            if (e.id == id) texts.push_back(e.text);
        return texts;
    };
    ASSERT_EQ(withID(event_id::kJobsFileUnreadable).size(), 1u);
    EXPECT_EQ(events.all()[0].type, EventType::Error);
    EXPECT_NE(withID(event_id::kJobsFileUnreadable)[0].find(why), std::string::npos)
        << withID(event_id::kJobsFileUnreadable)[0];
    EXPECT_TRUE(log.has("Failed to load jobs: " + why));
    EXPECT_EQ(program.scheduler().timerCount(), 0u);
    ASSERT_EQ(program.state(), ServiceState::Running);

    // Corrected: loaded and armed by the monitor.
    testing::writeFile(state.store->jobsFile(), kThreeJobs);
    ASSERT_TRUE(log.waitFor("=== TIMER RECREATION COMPLETE ===")) << log.text();
    EXPECT_EQ(program.scheduler().timerCount(), 3u);

    // Broken again while running: said, and the three jobs stay.
    testing::writeFile(state.store->jobsFile(), broken + "\n");
    ASSERT_TRUE(log.waitFor("The service keeps its 3 job(s) until the jobs file is corrected"))
        << log.text();
    // The event follows its log line.
    ASSERT_TRUE(
        testing::waitUntil([&] { return withID(event_id::kJobsFileUnreadable).size() >= 2; }, 10s));
    const auto reported = withID(event_id::kJobsFileUnreadable);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_NE(reported[1].find(why), std::string::npos) << reported[1];
    EXPECT_EQ(program.scheduler().timerCount(), 3u);
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
}

// A backup that throws still gives its running mark back: the job's next run
// is admitted, and the stop has no backup to wait for.
TEST_F(ProgramTest, ABackupThatThrowsReleasesItsRunningMark) {
    std::atomic<int> runs{0};
    ProgramOptions o = optionsFor(state);
    o.backupStopWait = 1h;  // a mark left behind would hold the stop here
    o.startBackup = [&](JobStore&, const std::string&, const CancelToken&) -> Status {
        if (++runs == 1) throw std::runtime_error("out of luck");
        return ok();
    };
    testing::writeFile(state.store->jobsFile(), kThreeJobs);
    Program program(o);
    ASSERT_TRUE(program.Start());
    ASSERT_EQ(waitReady(program), 0);
    const Job job1 = *state.store->findJob("1");
    program.scheduler().executeScheduledBackup(job1);
    EXPECT_TRUE(log.has("ERROR: Backup of job 1 ended with an unexpected error: out of luck"));
    EXPECT_TRUE(log.has(
        "ERROR: Scheduled backup failed for Job: 1 (VM: a) - unexpected error: out of luck"));
    program.scheduler().executeScheduledBackup(job1);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_FALSE(log.has("a backup of it is already running"));
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    EXPECT_FALSE(log.has("Cancelling"));
}

// Once Stop returned, nothing arms a timer again: not the backup it cancelled
// (which re-arms its job when it ends) and not the jobs-file monitor, which
// has ended.
TEST_F(ProgramTest, AfterStopNoTimerIsArmedAndTheMonitorHasEnded) {
    std::promise<void> started;
    ProgramOptions o = optionsFor(state);
    o.monitor = {};  // the real monitor, looking often
    o.monitorPeriod = 20ms;
    o.startBackup = [&started](JobStore&, const std::string&, const CancelToken& cancel) {
        started.set_value();
        while (cancel.sleepFor(10s)) {
        }
        return fail("cancelled");
    };
    testing::writeFile(state.store->jobsFile(), kThreeJobs);
    Program program(o);
    ASSERT_TRUE(program.Start());
    ASSERT_EQ(waitReady(program), 0);
    ASSERT_TRUE(testing::waitUntil([&] { return program.monitorRunning(); }));
    EXPECT_EQ(program.state(), ServiceState::Running);
    Job job = *state.store->findJob("1");
    std::thread backup([&program, job] { program.scheduler().executeScheduledBackup(job); });
    started.get_future().wait();

    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    backup.join();  // its re-arm comes after the stop
    EXPECT_EQ(program.state(), ServiceState::Stopped);
    EXPECT_FALSE(program.monitorRunning());
    EXPECT_TRUE(log.has("Timer for job 1 not re-armed: the service is stopping"));

    // A change of the jobs file is no longer picked up.
    testing::writeFile(state.store->jobsFile(), kThreeJobs + std::string(" "));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(log.has("=== JOBS.CFG FILE CHANGE DETECTED ==="));
    EXPECT_EQ(program.scheduler().timerCount(), 0u);
    EXPECT_EQ(state.queue->pendingCount(), 0u);
}

// A start-up check that does not answer fails the start once the bound has
// passed, and says so; when it answers at last, the start-up is not resumed.
TEST_F(ProgramTest, HangingStartupCheckFailsTheStartAfterItsBound) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    RecordingEvents events;
    ProgramOptions o = optionsFor(state);
    o.probe = [go] {
        go.wait();
        return true;
    };
    o.startupBound = 300ms;
    o.events = &events;
    o.logFile = [] { return std::string("/x/logs/tolm.log"); };
    testing::writeFile(state.store->jobsFile(), kThreeJobs);
    Program program(o);
    ASSERT_TRUE(program.Start());
    EXPECT_EQ(waitReady(program), kExitStartupTimedOut);
    EXPECT_EQ(program.state(), ServiceState::Stopped);
    const std::string reason = "the start-up did not finish within 0.3 seconds";
    EXPECT_TRUE(log.has("Service start-up failed: " + reason + " (exit code 5)"));
    auto all = events.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, event_id::kStartupFailed);
    EXPECT_EQ(all[0].text, "The Tolmarin service could not start: " + reason +
                               " (exit code 5). See the log file /x/logs/tolm.log");

    release.set_value();
    ASSERT_TRUE(log.waitFor("PowerShell command validation ended after the start-up was given up"));
    EXPECT_EQ(program.waitStartup(0ms), kExitStartupTimedOut);
    EXPECT_FALSE(log.has("=== SERVICE STARTUP COMPLETE ==="));
    EXPECT_EQ(program.scheduler().timerCount(), 0u);
}

// The start-up makes sure the recovery actions are registered, before the
// PowerShell check (whose failure they answer with a restart); one that
// cannot be registered is logged and the start goes on.
TEST_F(ProgramTest, StartupRegistersTheRecoveryActionsBeforeTheCheck) {
    struct Case {
        const char* name;
        Result<bool> outcome;
        const char* line;  // nullptr: nothing logged
    };
    const std::vector<Case> cases = {
        {"registered now", true,
         "Registered the service's recovery actions: the service manager restarts the service "
         "after a failure"},
        {"already there", false, nullptr},
        {"refused", fail("cannot open the service TOLMService: Access is denied."),
         "Warning: the service's recovery actions could not be registered: cannot open the "
         "service TOLMService: Access is denied.; the service starts without them being "
         "checked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ProgramOptions o = optionsFor(state);
        auto calls = std::make_shared<std::atomic<int>>(0);
        o.ensureRecovery = [calls, outcome = c.outcome] {
            ++*calls;
            return outcome;
        };
        Program program(o);
        ASSERT_TRUE(program.Start());
        EXPECT_EQ(waitReady(program), 0);
        EXPECT_EQ(calls->load(), 1);
        if (c.line != nullptr) {
            EXPECT_LT(log.indexOf("Logging system initialized"), log.indexOf(c.line));
            EXPECT_LT(log.indexOf(c.line), log.indexOf("Validating PowerShell commands..."));
        } else {
            EXPECT_EQ(log.indexOf("Logging system initialized") + 1,
                      log.indexOf("Validating PowerShell commands..."));
        }
        ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    }
}

// At boot Hyper-V may not answer yet: its answer (an error) is tried again
// every interval, each try logged, and a check that answers on its third try
// starts the service as usual. Meanwhile the program says it is ready, so
// that the service is reported running, but arms no timer until then.
TEST_F(ProgramTest, CheckThatHyperVAnswersOnTheThirdTryStartsTheService) {
    RecordingEvents events;
    ProgramOptions o = optionsFor(state);
    auto tries = std::make_shared<std::atomic<int>>(0);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    o.probe = [tries, go]() -> CheckOutcome {
        if (++*tries < 3)
            return CheckOutcome::noAnswer("powershell exited with status 1: Get-VM : vmms");
        go.wait();
        return true;
    };
    o.probeRetryInterval = 10ms;
    o.startupBound = 10min;
    o.events = &events;
    testing::writeFile(state.store->jobsFile(), kThreeJobs);
    Program program(o);
    ASSERT_TRUE(program.Start());
    EXPECT_EQ(waitReady(program), 0);
    EXPECT_EQ(program.waitSettled(0ms), std::nullopt);
    EXPECT_EQ(program.state(), ServiceState::Starting);
    EXPECT_EQ(program.scheduler().timerCount(), 0u);
    release.set_value();
    EXPECT_EQ(waitSettled(program), 0);
    EXPECT_EQ(tries->load(), 3);
    for (int t : {1, 2})
        EXPECT_TRUE(log.has(fmt::format(
            "Hyper-V did not answer the PowerShell check (try {}): powershell exited with status "
            "1: Get-VM : vmms; trying again in 0.01 seconds (its management service may still be "
            "starting)",
            t)));
    EXPECT_LT(log.indexOf("Hyper-V answered on try 3"),
              log.indexOf("PowerShell command validation completed"));
    ASSERT_TRUE(log.waitFor("Service is now fully operational at 2025-08-06 10:00:00"));
    EXPECT_EQ(program.scheduler().timerCount(), 3u);
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    for (const auto& e : events.all()) EXPECT_NE(e.id, event_id::kStartupFailed);
}

// A Hyper-V that never answers fails the start-up within its bound with the
// PowerShell check's exit code and event, once no further try fits; a
// PowerShell that cannot run fails it at the first try (the table of
// FailedStartupReportsItsExitCode).
TEST_F(ProgramTest, CheckThatHyperVNeverAnswersFailsWithinTheBound) {
    RecordingEvents events;
    ProgramOptions o = optionsFor(state);
    auto tries = std::make_shared<std::atomic<int>>(0);
    o.probe = [tries]() -> CheckOutcome {
        ++*tries;
        return CheckOutcome::noAnswer("powershell exited with status 1: Get-VM : vmms");
    };
    o.probeRetryInterval = 20ms;
    o.startupBound = 400ms;
    o.events = &events;
    o.logFile = [] { return std::string("/x/logs/tolm.log"); };
    Program program(o);
    ASSERT_TRUE(program.Start());
    EXPECT_EQ(waitReady(program), 0);  // reported running while it waits
    EXPECT_EQ(waitSettled(program), kExitPowerShellFailed);
    EXPECT_EQ(program.state(), ServiceState::Stopped);
    const int made = tries->load();
    EXPECT_GE(made, 2);
    EXPECT_TRUE(
        log.has("Hyper-V did not answer the PowerShell check (try 1): powershell exited "
                "with status 1: Get-VM : vmms; trying again in 0.02 seconds (its "
                "management service may still be starting)"));
    auto all = events.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].type, EventType::Error);
    EXPECT_EQ(all[0].id, event_id::kStartupFailed);
    const std::string prefix =
        "The Tolmarin service could not start: the PowerShell check failed: Hyper-V did not "
        "answer in ";
    EXPECT_TRUE(all[0].text.starts_with(prefix)) << all[0].text;
    EXPECT_TRUE(all[0].text.ends_with(
        " tries within 0.4 seconds (exit code 4). See the log file /x/logs/tolm.log"))
        << all[0].text;
    EXPECT_FALSE(log.has("PowerShell command validation completed"));
    // No try after the failure.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tries->load(), made);
    EXPECT_EQ(program.scheduler().timerCount(), 0u);
}

// A stop while the start-up waits for its next try ends the wait at once:
// no further try, no failure.
TEST_F(ProgramTest, StopBetweenTriesOfTheCheckGivesTheStartupUp) {
    RecordingEvents events;
    ProgramOptions o = optionsFor(state);
    auto tries = std::make_shared<std::atomic<int>>(0);
    o.probe = [tries]() -> CheckOutcome {
        ++*tries;
        return CheckOutcome::noAnswer("no answer");
    };
    o.probeRetryInterval = 1h;
    o.startupBound = 3h;
    o.events = &events;
    Program program(o);
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(
        log.waitFor("Hyper-V did not answer the PowerShell check (try 1): no answer; "
                    "trying again in 3600 seconds (its management service may still be "
                    "starting)"));
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    EXPECT_EQ(program.waitStartup(0ms), 0);
    EXPECT_EQ(program.waitSettled(0ms), 0);
    // The start-up task leaves its wait (or the Program's destructor would
    // wait for it for an hour).
    ASSERT_TRUE(log.waitFor("PowerShell command validation ended after the start-up was given up"));
    EXPECT_EQ(tries->load(), 1);
    for (const auto& e : events.all()) EXPECT_NE(e.id, event_id::kStartupFailed);
}

// A stop during the start-up is served at once: the start-up is given up (no
// failure) and never arms a timer.
TEST_F(ProgramTest, StopDuringTheStartupGivesItUp) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    ProgramOptions o = optionsFor(state);
    o.probe = [go] {
        go.wait();
        return true;
    };
    testing::writeFile(state.store->jobsFile(), kThreeJobs);
    Program program(o);
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(log.waitFor("Validating PowerShell commands..."));
    EXPECT_EQ(program.state(), ServiceState::Starting);
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    EXPECT_EQ(program.state(), ServiceState::Stopped);
    EXPECT_EQ(program.waitStartup(0ms), 0);

    release.set_value();
    ASSERT_TRUE(log.waitFor("PowerShell command validation ended after the start-up was given up"));
    EXPECT_FALSE(log.has("=== SERVICE MAIN LOOP STARTING ==="));
    EXPECT_EQ(program.scheduler().timerCount(), 0u);
}

// The service was down over two scheduled runs: at its start each is reported
// as a warning event; only with "catchUpMissed" on are they run, one at a
// time, after the catch-up delay, and a stop before that delay runs none.
TEST_F(ProgramTest, MissedRunsReportedAndCaughtUpOnlyWhenSwitchedOn) {
    struct Case {
        const char* name;
        const char* setting;  // the config's "catchUpMissed", if any
        std::chrono::milliseconds delay;
        std::vector<std::string> backups;
    };
    const std::vector<Case> cases = {
        {"absent", "", 0ms, {}},
        {"off", R"(, "catchUpMissed": false)", 0ms, {}},
        {"on", R"(, "catchUpMissed": true)", 10ms, {"1", "2"}},
        {"on, stopped before the first", R"(, "catchUpMissed": true)", 1h, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // 2025-08-06 10:00, a Wednesday: job 1 missed today's 02:00, job 2
        // Monday's 03:00; job 3's run on the 9th was done, job 4 never ran.
        testing::writeFile(state.store->jobsFile(),
                           std::string(R"({"config": {"backupFolder": "/srv/backup")") + c.setting +
                               R"(}, "jobs": [
  {"job_id": "1", "vm_name": "a", "schedule": "daily", "time": "02:00", "last_backup": "2025-08-05 02:00:05", "enabled": true},
  {"job_id": "2", "vm_name": "b", "schedule": "weekly", "time": "03:00", "day": "Monday", "last_backup": "2025-07-28 03:00:10", "enabled": true},
  {"job_id": "3", "vm_name": "c", "schedule": "monthly", "time": "11:00", "date": "9", "last_backup": "2025-07-09 11:00:02", "enabled": true},
  {"job_id": "4", "vm_name": "d", "schedule": "daily", "time": "02:00", "last_backup": "Never", "enabled": true}]})");
        ProgramOptions o = optionsFor(state);
        RecordingEvents events;
        o.events = &events;
        o.catchUpDelay = c.delay;
        auto ran = std::make_shared<std::vector<std::string>>();
        auto ranMu = std::make_shared<std::mutex>();
        auto running = std::make_shared<std::atomic<int>>(0);
        auto overlapped = std::make_shared<std::atomic<bool>>(false);
        o.startBackup = [=](JobStore&, const std::string& jobID, const CancelToken&) {
            if (++*running > 1) *overlapped = true;
            {
                std::lock_guard lock(*ranMu);
                ran->push_back(jobID);
            }
            std::this_thread::sleep_for(20ms);
            --*running;
            return ok();
        };
        Program program(o);
        ASSERT_TRUE(program.Start());
        ASSERT_TRUE(log.waitFor("Service is now fully operational at 2025-08-06 10:00:00"));
        if (!c.backups.empty()) {
            ASSERT_TRUE(log.waitFor("Catch-up runs finished: 2 of 2 started")) << log.text();
        } else if (c.delay == 0ms) {
            // With no delay, catch-up runs would be over well within this
            // wait; it runs out when catching up stays off.
            EXPECT_FALSE(log.waitFor("Catch-up runs finished: 2 of 2 started", 1, 2s))
                << log.text();
        }
        ASSERT_TRUE(program.Stop(platform::StopReason::Stop));

        std::vector<std::string> warnings;
        for (const auto& e : events.all()) {
            if (e.id != event_id::kMissedRun) continue;
            EXPECT_EQ(e.type, EventType::Warning);
            warnings.push_back(e.text);
        }
        EXPECT_EQ(warnings,
                  (std::vector<std::string>{
                      "Backup of VM 'a' (JobID: 1) missed its run at 2025-08-06 02:00:00; last "
                      "backup 2025-08-05 02:00:05",
                      "Backup of VM 'b' (JobID: 2) missed its run at 2025-08-04 03:00:00; last "
                      "backup 2025-07-28 03:00:10"}));
        EXPECT_LT(log.indexOf("Timer setup completed at 2025-08-06 10:00:00"),
                  log.indexOf("WARNING: " + warnings[0]));
        {
            std::lock_guard lock(*ranMu);
            EXPECT_EQ(*ran, c.backups);
        }
        EXPECT_FALSE(overlapped->load());
        const bool switchedOn = std::string_view(c.setting).ends_with("true");
        EXPECT_EQ(log.has("Missed runs are not caught up (\"catchUpMissed\" is off)"), !switchedOn);
        if (c.delay == 1h) {
            ASSERT_TRUE(log.waitFor("Catch-up runs cancelled by the service stop"));
        }
    }
}

// The health task checks at the start and then every staleCheckPeriod (short
// here, on the fake clock): a job whose backup is too old is reported once
// for its stale period however many checks follow, a disabled one never;
// each check writes the metrics file the jobs file names; a backup ends the
// period.
TEST_F(ProgramTest, ReportsABackupTooOldOncePerPeriodAndWritesTheMetricsFile) {
    testing::writeFile(state.store->jobsFile(),
                       R"({"config": {"backupFolder": "/srv/backup", "metricsFile": "tolm.prom",
 "staleAfterHours": 6}, "jobs": [
  {"job_id": "1", "vm_name": "a", "schedule": "daily", "time": "02:00", "last_backup": "2025-08-04 02:00:00", "enabled": true},
  {"job_id": "2", "vm_name": "b", "schedule": "daily", "time": "02:00", "last_backup": "2025-07-01 02:00:00", "enabled": false},
  {"job_id": "3", "vm_name": "c", "schedule": "weekly", "day": "Monday", "time": "02:00", "last_backup": "2025-08-04 02:00:00", "enabled": true}]})");
    RecordingEvents events;
    std::atomic<int> checks{0};
    ProgramOptions o = optionsFor(state);
    o.events = &events;
    o.version = "7.0.0";
    o.staleCheckPeriod = 5ms;
    o.staleChecked = [&checks](int) { ++checks; };
    Program program(o);
    ASSERT_TRUE(program.Start());
    ASSERT_EQ(waitReady(program), 0);
    const std::string text =
        "Backup of VM 'a' (JobID: 1) is too old: last backup 2025-08-04 02:00:00; a daily job "
        "allows 1 day plus 6 hours";
    ASSERT_TRUE(log.waitFor("WARNING: " + text));
    ASSERT_TRUE(testing::waitUntil([&] { return checks.load() >= 20; }));
    auto tooOld = [&] {
        std::vector<std::string> out;
        for (const auto& e : events.all())
            if (e.id == event_id::kBackupTooOld) out.push_back(e.text);
        return out;
    };
    EXPECT_EQ(tooOld(), std::vector<std::string>{text});
    const std::string metrics = state.dir.file("tolm.prom");
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(metrics); }));
    std::ifstream in(metrics, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(written.find("tolm_job_stale{job_id=\"1\",vm=\"a\"} 1\n"), std::string::npos)
        << written;
    EXPECT_NE(written.find("tolm_job_stale{job_id=\"2\",vm=\"b\"} 0\n"), std::string::npos);
    EXPECT_NE(written.find("tolm_info{version=\"7.0.0\"} 1\n"), std::string::npos);

    // A backup of job 1 ends its period; a day and a half later the next
    // check reports it anew.
    ASSERT_TRUE(state.store->stampLastBackup("1", "2025-08-06 10:00:00"));
    FakeClock::set(localTime(2025, 8, 7, 17, 0));
    const std::string again =
        "Backup of VM 'a' (JobID: 1) is too old: last backup 2025-08-06 10:00:00; a daily job "
        "allows 1 day plus 6 hours";
    ASSERT_TRUE(log.waitFor("WARNING: " + again));
    const int seen = checks.load();
    ASSERT_TRUE(testing::waitUntil([&] { return checks.load() >= seen + 10; }));
    EXPECT_EQ(tooOld(), (std::vector<std::string>{text, again}));
    ASSERT_TRUE(program.Stop(platform::StopReason::Stop));
    EXPECT_FALSE(program.healthRunning());
}

}  // namespace
}  // namespace tolm
