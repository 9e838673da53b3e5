#include "backup/backup_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "backup/backup_run.h"
#include "backup_fakes.h"
#include "test_engine.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;
using testing::FakePowerShell;
using testing::ScriptKind;
using testing::testEngine;
using K = ScriptKind;
using std::chrono::milliseconds;

// Polls `cond` for up to five seconds.
template <class F>
bool waitUntil(F cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return cond();
}

SystemTime fakeNow() {
    return testing::localTime(2025, 8, 2, 14, 5, 9);
}

// Records every event, and what the run had printed when done() came.
class RecordingObserver : public BackupObserver {
  public:
    explicit RecordingObserver(const std::ostringstream* out = nullptr) : out_(out) {}
    void progress(const BackupProgress& p) override {
        std::lock_guard lock(mu_);
        EXPECT_FALSE(done_) << "an event after done()";
        events_.push_back(p);
    }
    void done() override {
        std::lock_guard lock(mu_);
        EXPECT_FALSE(done_) << "done() twice";
        done_ = true;
        if (out_) printedAtDone_ = out_->str();
    }
    std::vector<BackupProgress> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    bool isDone() const {
        std::lock_guard lock(mu_);
        return done_;
    }
    std::string printedAtDone() const {
        std::lock_guard lock(mu_);
        return printedAtDone_;
    }
    // The steps in the order they were first reported.
    std::vector<BackupStep> steps() const {
        std::vector<BackupStep> out;
        for (const auto& e : events())
            if (out.empty() || out.back() != e.step) out.push_back(e.step);
        return out;
    }

  private:
    const std::ostringstream* out_;
    mutable std::mutex mu_;
    std::vector<BackupProgress> events_;
    bool done_ = false;
    std::string printedAtDone_;
};

TEST(ProgressTicker, ReportsEachStepAtOnceAndAgainAtEveryTick) {
    RecordingObserver obs;
    {
        ProgressTicker ticker(&obs, "Web01", milliseconds(20));
        std::this_thread::sleep_for(milliseconds(60));  // no step yet: nothing to say
        EXPECT_TRUE(obs.events().empty());
        ticker.step(BackupStep::ShuttingDown);
        ASSERT_TRUE(waitUntil([&] { return !obs.events().empty(); }));
        ticker.step(BackupStep::WaitingUntilOff);
        // Reported at once and again at a tick, however many ticks the
        // first step had on a slow machine.
        ASSERT_TRUE(waitUntil([&] {
            const auto got = obs.events();
            return std::count_if(got.begin(), got.end(), [](const BackupProgress& e) {
                       return e.step == BackupStep::WaitingUntilOff;
                   }) >= 2;
        }));
        ticker.stop();
        EXPECT_TRUE(obs.isDone());
        ticker.stop();  // once only
    }
    const auto events = obs.events();
    EXPECT_EQ(events.front().step, BackupStep::ShuttingDown);
    EXPECT_EQ(events.back().step, BackupStep::WaitingUntilOff);
    for (const auto& e : events) {
        EXPECT_EQ(e.vm, "Web01");
        EXPECT_FALSE(e.written.has_value());
    }
}

TEST(ProgressTicker, WhileExportingCountsTheBytesWrittenSoFar) {
    testing::TempDir tmp;
    RecordingObserver obs;
    ProgressTicker ticker(&obs, "Web01", milliseconds(20));
    ticker.exportFolder(tmp.str());
    ASSERT_TRUE(waitUntil([&] { return !obs.events().empty(); }));
    EXPECT_EQ(obs.events().front().written, 0);
    fs::create_directories(tmp.path() / "Web01" / "Virtual Hard Disks");
    std::ofstream(tmp.path() / "Web01" / "Virtual Hard Disks" / "d.vhdx", std::ios::binary)
        << std::string(3000, 'x');
    ASSERT_TRUE(waitUntil([&] { return obs.events().back().written == 3000; }));
    EXPECT_EQ(obs.events().back().step, BackupStep::Exporting);
    ticker.stop();
}

// The threads of this process, as Linux lists them.
size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A run without a console has no observer: its ticker starts no thread and
// looks at no folder.
TEST(ProgressTicker, WithoutAnObserverDoesNothing) {
    const size_t before = threadCount();
    ProgressTicker ticker(nullptr, "Web01", milliseconds(1));
    EXPECT_EQ(threadCount(), before);
    ticker.step(BackupStep::ShuttingDown);
    ticker.exportFolder("/nonexistent");
    EXPECT_EQ(threadCount(), before);
    ticker.stop();
}

class BackupRunProgress : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp.path() / "cfg");
        store.setPaths(tmp.str("cfg/jobs.cfg"), tmp.str("backup"));
        Job j;
        j.JobID = "1";
        j.VMName = "Web01";
        j.Schedule = "daily";
        j.Time = "02:00";
        j.LastBackup = "Never";
        j.Enabled = true;
        store.addJob(j);
        ASSERT_TRUE(store.saveJobs());
    }
    BackupEngine engine(BackupObserver* observer) {
        BackupEngine e = testEngine({.powerShell = ps,
                                     .store = store,
                                     .active = active,
                                     .out = out,
                                     .now = &fakeNow,
                                     .timings = {.exportTick = milliseconds(20),
                                                 .exportDeadline = milliseconds(1000),
                                                 .startPause = milliseconds(0),
                                                 .offWaitBound = std::chrono::seconds(7200)}});
        e.observer = observer;
        return e;
    }

    testing::TempDir tmp;
    FakePowerShell ps;
    JobStore store;
    ActiveJobs active;
    std::ostringstream out;
    testing::LogCapture log;
};

TEST_F(BackupRunProgress, ShowsEveryStepAndClearsBeforeTheResultIsPrinted) {
    ps.answers[K::State] = testing::okRun("Running\n");
    RecordingObserver obs(&out);
    // Each script waits until the observer has seen its step, and the
    // export until a tick has counted its first part: whatever the machine's
    // load, every step and a partial size are shown.
    auto seen = [&](BackupStep step) {
        return waitUntil([&] {
            const auto s = obs.steps();
            return std::find(s.begin(), s.end(), step) != s.end();
        });
    };
    ps.onRun = [&](K kind, const std::string& script) {
        const std::map<K, BackupStep> stepOf = {{K::Shutdown, BackupStep::ShuttingDown},
                                                {K::WaitOff, BackupStep::WaitingUntilOff},
                                                {K::Start, BackupStep::Starting}};
        if (auto it = stepOf.find(kind); it != stepOf.end()) {
            EXPECT_TRUE(seen(it->second));
        }
        if (kind != K::Export) return;
        fs::path disk = u8path(FakePowerShell::exportPathOf(script)) / "disk.vhdx";
        for (int i = 0; i < 8; ++i) {
            std::ofstream(disk, std::ios::binary | std::ios::app) << std::string(1000, 'x');
            if (i == 0) {
                EXPECT_TRUE(waitUntil([&] {
                    const auto got = obs.events();
                    return !got.empty() && got.back().written.value_or(0) >= 1000;
                }));
            }
        }
    };
    ps.exportFiles = {};
    ASSERT_TRUE(startBackup(engine(&obs), "1"));

    EXPECT_EQ(obs.steps(),
              (std::vector<BackupStep>{BackupStep::ShuttingDown, BackupStep::WaitingUntilOff,
                                       BackupStep::Exporting, BackupStep::Starting}));
    bool sawPartial = false;
    std::int64_t last = -1;
    for (const auto& e : obs.events()) {
        if (e.step != BackupStep::Exporting) {
            EXPECT_FALSE(e.written.has_value());
            continue;
        }
        ASSERT_TRUE(e.written.has_value());
        EXPECT_GE(*e.written, last);  // the size only grows
        last = *e.written;
        sawPartial |= *e.written > 0 && *e.written < 8000;
    }
    EXPECT_TRUE(sawPartial);
    EXPECT_TRUE(obs.isDone());
    EXPECT_EQ(obs.printedAtDone(), "");
    EXPECT_TRUE(out.str().starts_with("Backup completed successfully for VM: Web01 (JobID: 1)\n"));
}

TEST_F(BackupRunProgress, AFailedRunIsDoneBeforeItReturns) {
    ps.answers[K::Export] = testing::failedRun("disk full");
    RecordingObserver obs(&out);
    EXPECT_FALSE(startBackup(engine(&obs), "1"));
    EXPECT_TRUE(obs.isDone());
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tolm
