// What a backup run leaves in its manifest when it does not succeed, how a
// successful run whose manifest could not be completed is kept, and which
// manifests prove nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "backup/backup_run.h"
#include "backup/retention.h"
#include "backup_fakes.h"
#include "base/cancel.h"
#include "base/text.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;
using testing::FakePowerShell;
using testing::LogCapture;
using testing::RecordingEvents;
using K = testing::ScriptKind;

SystemTime gNow;
SystemTime fakeNow() {
    return gNow;
}

void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class RunOutcomeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testing::saveOneJobStore(store, tmp));
        ps.exportFiles = {{"Web01/Virtual Hard Disks/d.vhdx", 4096}};
    }
    BackupEngine engine() {
        BackupEngine e{ps,
                       store,
                       active,
                       out,
                       &fakeNow,
                       {std::chrono::milliseconds(10), std::chrono::milliseconds(200),
                        std::chrono::milliseconds(0), std::chrono::seconds(7200)}};
        e.events = &events;
        return e;
    }
    Status runAt(int minute, const CancelToken* cancel = nullptr) {
        gNow = testing::localTime(2025, 8, 2, 14, minute, 0);
        BackupEngine e = engine();
        e.cancel = cancel;
        return startBackup(e, "1");
    }
    fs::path folderAt(int minute) {
        return tmp.path() / "backup" /
               ("Web01_20250802_14" + std::to_string(minute / 10) + std::to_string(minute % 10) +
                "00");
    }
    Manifest manifestAt(int minute) {
        auto m = readManifest(pathString(folderAt(minute)));
        EXPECT_TRUE(m) << m.error().message;
        return m ? *m : Manifest{};
    }

    testing::TempDir tmp;
    FakePowerShell ps;
    JobStore store;
    ActiveJobs active;
    std::ostringstream out;
    RecordingEvents events;
    LogCapture log;
};

// A run that ends without success after creating its folder says how it
// ended: failed (a failed step or an exception) or cancelled.
TEST_F(RunOutcomeTest, ARunThatDoesNotSucceedRecordsItsOutcome) {
    ps.answers[K::State] = testing::okRun("Running");
    ps.answers[K::Start] = testing::failedRun("Start-VM : no memory\n");
    ASSERT_FALSE(runAt(1));
    EXPECT_EQ(manifestAt(1).outcome, kOutcomeFailed);

    ps.reset();
    ps.onRun = [](K kind, const std::string&) {
        if (kind == K::Start) throw std::runtime_error("out of memory");
    };
    ps.answers[K::State] = testing::okRun("Running");
    try {
        (void)runAt(2);
    } catch (const std::exception&) {
        // Whether the run reports it or lets it through, the manifest says so.
    }
    EXPECT_EQ(manifestAt(2).outcome, kOutcomeFailed);

    ps.reset();
    CancelToken stop;
    ps.onRun = [&](K kind, const std::string&) {
        if (kind == K::Export) stop.cancel();
    };
    ps.answers[K::Export] = testing::failedRun("", kPowerShellCancelled);
    ASSERT_FALSE(runAt(3, &stop));
    // The fake writes no export when its answer is set: the folder is there.
    EXPECT_EQ(manifestAt(3).outcome, kOutcomeCancelled);

    ps.reset();
    ASSERT_TRUE(runAt(4));
    Manifest done = manifestAt(4);
    EXPECT_TRUE(done.complete);
    EXPECT_EQ(done.outcome, "");
}

// The manifest of a successful run could not be completed (a full disk):
// the export stays incomplete without an outcome, and the job's LastBackup
// is its run's. The next success keeps it as a complete backup, within the
// number to keep, and completes its manifest; an export cut off by a crash
// after it is deleted as incomplete.
TEST_F(RunOutcomeTest, ASuccessWhoseManifestWasNotCompletedIsKept) {
    store.update([](JobsState& s) { s.keepBackups = 2; });
    ASSERT_TRUE(runAt(1));
    ASSERT_EQ(store.findJob("1")->LastBackup, "2025-08-02 14:01:00");
    // What the failed completion leaves: the manifest as the run began it.
    Manifest started = manifestAt(1);
    started.complete = false;
    started.completed.clear();
    started.size = 0;
    started.files.clear();
    writeText(folderAt(1) / u8path(kManifestName), manifestText(started));

    ASSERT_TRUE(runAt(2));
    EXPECT_TRUE(fs::exists(folderAt(1)));
    Manifest repaired = manifestAt(1);
    EXPECT_TRUE(repaired.complete);
    EXPECT_EQ(repaired.size, 4096);

    // A run cut off by a crash: incomplete, no outcome, started after the
    // LastBackup of the run before it.
    writeText(folderAt(3) / "Web01" / "partial.vhdx", "x");
    ASSERT_TRUE(markExportStarted(pathString(folderAt(3)), "Web01", "1",
                                  testing::localTime(2025, 8, 2, 14, 3, 0)));
    ASSERT_TRUE(runAt(4));
    EXPECT_FALSE(fs::exists(folderAt(1)));  // beyond the newest 2
    EXPECT_TRUE(fs::exists(folderAt(2)));
    EXPECT_FALSE(fs::exists(folderAt(3)));
    EXPECT_TRUE(fs::exists(folderAt(4)));
}

TEST(PresumedSuccess, OnlyTheNewestExportUpToTheLastBackupWithoutOutcome) {
    // Exports in start order: C complete, I incomplete without outcome, F
    // failed; `lastBackup` as the job had it before the run of the last one.
    struct Case {
        const char* name;
        std::string exports;
        std::string lastBackup;
        int presumed;  // index, -1: none
    };
    const Case cases[] = {
        {"the run of LastBackup left it incomplete", "CI*", "2025-01-01 02:01:30", 1},
        {"a crash after the LastBackup", "CI*", "2025-01-01 02:00:30", -1},
        {"the newest up to LastBackup is complete", "IC*", "2025-01-01 02:01:30", -1},
        {"a failed run is no success", "CF*", "2025-01-01 02:01:30", -1},
        {"never backed up", "I*", "Never", -1},
        {"a stamp in another form", "I*", "2025-01-01T02:00:30", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OwnedExport> owned;
        for (size_t i = 0; i < c.exports.size(); ++i) {
            OwnedExport e;
            e.name = "Web01_2025010" + std::to_string(i) + "_020000";
            e.folder = "/b/" + e.name;
            e.manifest.vm = "Web01";
            e.manifest.jobID = "1";
            e.manifest.started = "2025-01-01 02:0" + std::to_string(i) + ":00";
            e.manifest.startedUnix = static_cast<std::int64_t>(i);
            e.manifest.complete = c.exports[i] == 'C' || c.exports[i] == '*';
            if (c.exports[i] == 'F') e.manifest.outcome = std::string(kOutcomeFailed);
            owned.push_back(e);
        }
        auto got = presumedSuccess(owned, c.lastBackup, owned.back().folder);
        EXPECT_EQ(got ? static_cast<int>(*got) : -1, c.presumed);
        // The presumed success counts among the complete backups to keep.
        auto plan = planPrune(owned, 5, owned.back().folder, c.lastBackup);
        for (const auto& item : plan)
            EXPECT_NE(item.folder, c.presumed >= 0 ? owned[c.presumed].folder : "") << c.name;
    }
}

class ManifestCheckTest : public ::testing::Test {
  protected:
    // The complete manifest of job 1 of Web01 listing `files`, with `size`.
    std::string manifestFor(std::vector<ManifestFile> files, std::int64_t size) {
        Manifest m;
        m.vm = "Web01";
        m.jobID = "1";
        m.started = "2025-01-01 02:00:00";
        m.startedUnix = 100;
        m.complete = true;
        m.completed = "2025-01-01 02:10:00";
        m.size = size;
        m.files = std::move(files);
        return manifestText(m);
    }
    Job job() {
        Job j;
        j.JobID = "1";
        j.VMName = "Web01";
        return j;
    }

    testing::TempDir tmp;
    LogCapture log;
};

// A manifest proves its folder only up to its cap and when it matches what
// is on disk; one that does not is neither deleted nor used for the
// free-space check, and the log says so.
TEST_F(ManifestCheckTest, AManifestProvesItsFolderOnlyWhenItMatchesTheDisk) {
    const std::string disk = "Web01/Virtual Hard Disks/d.vhdx";
    const std::string manifestName(kManifestName);
    struct Case {
        const char* name;
        std::string manifest;
        std::string extraFile;  // written beside the disk when not empty
        bool proves;
    };
    const std::string good = manifestFor({{disk, 4}}, 4);
    const Case cases[] = {
        {"matches", good, "", true},
        {"the whole manifest up to the cap", good + std::string(kManifestCap - good.size(), ' '),
         "", true},
        {"one byte over the cap", good + std::string(kManifestCap - good.size() + 1, ' '), "",
         false},
        {"a size of INT64_MAX", manifestFor({{disk, 4}}, INT64_MAX), "", false},
        {"a size that is not the files' sum", manifestFor({{disk, 4}}, 5), "", false},
        {"a listed file of another size", manifestFor({{disk, 9}}, 9), "", false},
        {"a listed file that is not there", manifestFor({{disk, 4}, {"Web01/x.avhdx", 1}}, 5), "",
         false},
        {"a file that is not listed", good, "Web01/extra.bin", false},
        {"sizes that overflow", manifestFor({{disk, INT64_MAX}, {"Web01/x", INT64_MAX}}, -2), "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = tmp.path() / c.name;
        const fs::path f = root / "Web01_20250101_020000";
        writeText(f / disk, "data");
        if (!c.extraFile.empty()) writeText(f / c.extraFile, "x");
        writeText(f / manifestName, c.manifest);
        auto owned = findOwnedExports(pathString(root), job());
        EXPECT_EQ(owned.size(), c.proves ? 1u : 0u);
        EXPECT_EQ(lastCompleteBackupSize(pathString(root), job()),
                  c.proves ? std::optional<std::int64_t>(4) : std::nullopt);
        if (!c.proves) {
            EXPECT_NE(log.text().find(pathString(f)), std::string::npos) << log.text();
        }
    }
}

}  // namespace
}  // namespace tolm
