// A backup run's manifests, its pruning and its free-space check, with the
// fake PowerShell and a real backup folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "backup/backup_run.h"
#include "backup/retention.h"
#include "backup_fakes.h"
#include "base/text.h"
#include "test_engine.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;
using testing::FakePowerShell;
using testing::LogCapture;
using testing::RecordingEvents;
using testing::testEngine;
using K = testing::ScriptKind;

SystemTime gNow;
SystemTime fakeNow() {
    return gNow;
}

class RunRetentionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gNow = testing::localTime(2025, 8, 2, 14, 5, 9);
        ASSERT_TRUE(testing::saveOneJobStore(store, tmp));
        // 5,200 bytes print as 0.00 MB; with the manifest (over 100 bytes)
        // counted in they would print as 0.01 MB.
        ps.exportFiles = {{"Web01/Virtual Hard Disks/d.vhdx", 5200}};
    }
    BackupEngine engine() {
        BackupEngine e = testEngine(
            {.powerShell = ps, .store = store, .active = active, .out = out, .now = &fakeNow});
        e.events = &events;
        return e;
    }
    // The export folders, oldest first, and whether each is complete.
    std::vector<std::pair<std::string, bool>> exports() {
        std::vector<std::pair<std::string, bool>> found;
        for (const auto& e : fs::directory_iterator(tmp.path() / "backup")) {
            auto m = readManifest(pathString(e.path()));
            found.emplace_back(pathString(e.path().filename()), m && m->complete);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    // One run, a minute after the last.
    Status runAt(int minute) {
        gNow = testing::localTime(2025, 8, 2, 14, minute, 0);
        return startBackup(engine(), "1");
    }

    testing::TempDir tmp;
    FakePowerShell ps;
    JobStore store;
    ActiveJobs active;
    std::ostringstream out;
    RecordingEvents events;
    LogCapture log;
};

TEST_F(RunRetentionTest, KeepsTheNewestAndPrunesOnlyAfterSuccess) {
    store.update([](JobsState& s) { s.keepBackups = 2; });
    ASSERT_TRUE(runAt(1));
    ASSERT_TRUE(runAt(2));
    // A failed run marks its folder but deletes nothing.
    ps.answers[K::Start] = testing::failedRun("Start-VM : no memory\n");
    ps.answers[K::State] = testing::okRun("Running");
    ASSERT_FALSE(runAt(3));
    ps.reset();
    using E = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(exports(), (E{{"Web01_20250802_140100", true},
                            {"Web01_20250802_140200", true},
                            {"Web01_20250802_140300", false}}));
    EXPECT_EQ(events.all().size(), 3u);  // two completed, one failed

    ASSERT_TRUE(runAt(4));
    EXPECT_EQ(exports(), (E{{"Web01_20250802_140200", true}, {"Web01_20250802_140400", true}}));
    auto all = events.all();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[3].id, event_id::kBackupPruned);
    EXPECT_NE(all[3].text.find("Web01_20250802_140100"), std::string::npos) << all[3].text;
    EXPECT_EQ(all[4].id, event_id::kBackupPruned);
    EXPECT_NE(all[4].text.find("Web01_20250802_140300"), std::string::npos) << all[4].text;
    EXPECT_EQ(all[5].id, event_id::kBackupCompleted);

    // The reported size is the export's, without the manifest.
    auto m = readManifest(tmp.str("backup/Web01_20250802_140400"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->vm, "Web01");
    EXPECT_EQ(m->jobID, "1");
    EXPECT_EQ(m->size, 5200);
    EXPECT_EQ(m->files, (std::vector<ManifestFile>{{"Web01/Virtual Hard Disks/d.vhdx", 5200}}));
    EXPECT_NE(out.str().find("Backup size: 0.00 MB"), std::string::npos) << out.str();

    // The job's own 0 keeps everything.
    Job j = *store.findJob("1");
    j.KeepBackups = 0;
    store.replaceJob(j);
    ASSERT_TRUE(runAt(5));
    EXPECT_EQ(exports().size(), 3u);
}

// A run that fails or is cancelled deletes nothing, even where pruning
// would: three complete backups made with keep 0, then keep 1. The next
// success deletes them and the incomplete export, each with its own line in
// the log.
TEST_F(RunRetentionTest, FailedOrCancelledRunDeletesNothingWherePruningWould) {
    const struct {
        const char* name;
        bool cancel;
    } cases[] = {{"failed", false}, {"cancelled", true}};
    using E = std::vector<std::pair<std::string, bool>>;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path() / "backup");
        log.clear();
        RecordingEvents caseEvents;
        auto run = [&](int minute, const CancelToken* cancel = nullptr) {
            gNow = testing::localTime(2025, 8, 2, 14, minute, 0);
            BackupEngine e = engine();
            e.events = &caseEvents;
            e.cancel = cancel;
            return startBackup(e, "1");
        };
        store.update([](JobsState& s) { s.keepBackups = 0; });
        for (int minute : {11, 12, 13}) ASSERT_TRUE(run(minute));
        store.update([](JobsState& s) { s.keepBackups = 1; });

        ps.answers[K::State] = testing::okRun("Running");
        CancelToken stop;
        if (c.cancel) {
            ps.answers[K::Export] = testing::failedRun("", kPowerShellCancelled);
            ps.onRun = [&](K kind, const std::string&) {
                if (kind == K::Export) stop.cancel();
            };
        } else {
            ps.answers[K::Export] = testing::failedRun("Export-VM : disk full\n");
        }
        ASSERT_FALSE(run(14, &stop));
        ps.reset();
        EXPECT_EQ(exports(), (E{{"Web01_20250802_141100", true},
                                {"Web01_20250802_141200", true},
                                {"Web01_20250802_141300", true},
                                {"Web01_20250802_141400", false}}));
        for (const auto& e : caseEvents.all()) EXPECT_NE(e.id, event_id::kBackupPruned) << e.text;
        EXPECT_EQ(log.countPrefix("Backup of VM 'Web01' (JobID: 1) deleted by retention"), 0)
            << log.text();

        ASSERT_TRUE(run(15));
        EXPECT_EQ(exports(), (E{{"Web01_20250802_141500", true}}));
        const std::string older =
            "Backup of VM 'Web01' (JobID: 1) deleted by retention (an "
            "older backup beyond the number to keep): ";
        for (const char* f :
             {"Web01_20250802_141100", "Web01_20250802_141200", "Web01_20250802_141300"})
            EXPECT_TRUE(log.has(older + tmp.str("backup/") + f + "\n")) << log.text();
        EXPECT_TRUE(
            log.has("Backup of VM 'Web01' (JobID: 1) deleted by retention (an incomplete "
                    "export older than the newest backup): " +
                    tmp.str("backup/Web01_20250802_141400") + "\n"))
            << log.text();
    }
}

TEST_F(RunRetentionTest, ABackupThatCannotFitFailsBeforeTheShutdown) {
    const fs::path prev = tmp.path() / "backup" / "Web01_20250801_020000";
    fs::create_directories(prev);
    // A previous backup larger than any volume this runs on: a sparse file
    // of 15 TiB, listed in its manifest as it is on disk.
    const std::int64_t huge = std::int64_t{15} << 40;
    testing::writeFile(pathString(prev / "d.vhdx"), "");
    fs::resize_file(prev / "d.vhdx", static_cast<std::uintmax_t>(huge));
    Manifest m;
    m.vm = "Web01";
    m.jobID = "1";
    m.started = "2025-08-01 02:00:00";
    m.startedUnix = 1;
    m.complete = true;
    m.completed = m.started;
    m.size = huge;
    m.files = {{"d.vhdx", huge}};
    testing::writeFile(pathString(prev / u8path(kManifestName)), manifestText(m));

    ps.answers[K::State] = testing::okRun("Running");
    auto r = startBackup(engine(), "1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("not enough free space in the backup folder " +
                                              tmp.str("backup") + ": "))
        << r.error().message;
    EXPECT_EQ(ps.kinds(), std::vector<K>{K::State});
    EXPECT_EQ(store.findJob("1")->LastBackup, "Never");
    auto all = events.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, event_id::kBackupFailed);
    EXPECT_NE(all[0].text.find("Backup failed: not enough free space"), std::string::npos);
}

}  // namespace
}  // namespace tolm
