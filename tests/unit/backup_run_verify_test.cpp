// Checksums after a backup: recorded in the manifest when the job verifies
// its backups, only after the VM runs again; a file that cannot be hashed
// fails the verification with its event but keeps the backup; the
// verification hook runs after the checksums, and a failed verification
// skips retention.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

const std::string kDisk = "Web01/Virtual Hard Disks/d.vhdx";
const std::string kConfig = "Web01/Virtual Machines/c.vmcx";

class RunVerifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testing::saveOneJobStore(store, tmp));
        ps.exportFiles = {{kDisk, 300000}, {kConfig, 700}};
        ps.answers[K::State] = testing::okRun("Running");
    }
    BackupEngine engine() {
        BackupEngine e = testEngine(
            {.powerShell = ps, .store = store, .active = active, .out = out, .now = &fakeNow});
        e.events = &events;
        e.verifyBackup = verifier;
        return e;
    }
    Status runAt(int minute) {
        gNow = testing::localTime(2025, 8, 2, 14, minute, 0);
        return startBackup(engine(), "1");
    }
    fs::path exportAt(int minute) {
        return tmp.path() / "backup" / fmt::format("Web01_20250802_14{:02}00", minute);
    }
    Manifest manifestAt(int minute) {
        auto m = readManifest(pathString(exportAt(minute)));
        EXPECT_TRUE(m) << m.error().message;
        return m ? *m : Manifest{};
    }
    void setJobVerify(std::optional<bool> v) {
        Job j = *store.findJob("1");
        j.VerifyBackups = v;
        store.replaceJob(j);
    }
    std::vector<int> eventIDs() {
        std::vector<int> ids;
        for (const auto& e : events.all()) ids.push_back(e.id);
        return ids;
    }
    static platform::Sha256Digest xs(std::size_t n) {
        const std::string s(n, 'x');  // what the fake export writes
        return platform::sha256Of(s.data(), s.size());
    }

    testing::TempDir tmp;
    FakePowerShell ps;
    JobStore store;
    ActiveJobs active;
    std::ostringstream out;
    RecordingEvents events;
    LogCapture log;
    BackupVerifier verifier;
};

TEST_F(RunVerifyTest, ChecksumsOnlyWhereTheSettingSaysAndAfterTheVMRunsAgain) {
    int verifications = 0;
    verifier = [&](const BackupEngine&, const MadeBackup& made) -> Status {
        ++verifications;
        EXPECT_EQ(made.job.JobID, "1");
        EXPECT_FALSE(made.checksumError);
        // The VM was started again before; the manifest holds the sums.
        EXPECT_EQ(ps.kinds().back(), K::Start);
        auto m = readManifest(made.exportFolder);
        EXPECT_TRUE(m && m->complete && m->files.at(0).sha256);
        return ok();
    };
    // Absent everywhere: as before, no checksums, no verification.
    ASSERT_TRUE(runAt(1));
    for (const auto& f : manifestAt(1).files) EXPECT_FALSE(f.sha256) << f.path;
    EXPECT_EQ(verifications, 0);

    // On in config: every file's SHA-256.
    store.update([](JobsState& s) { s.verifyBackups = true; });
    ASSERT_TRUE(runAt(2));
    const Manifest m = manifestAt(2);
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[0].path, kDisk);
    EXPECT_EQ(m.files[0].sha256, xs(300000));
    EXPECT_EQ(m.files[1].path, kConfig);
    EXPECT_EQ(m.files[1].sha256, xs(700));
    EXPECT_EQ(verifications, 1);

    // The job's false wins over config's true; and its true over an absent config.
    setJobVerify(false);
    ASSERT_TRUE(runAt(3));
    for (const auto& f : manifestAt(3).files) EXPECT_FALSE(f.sha256) << f.path;
    store.update([](JobsState& s) { s.verifyBackups.reset(); });
    setJobVerify(true);
    ASSERT_TRUE(runAt(4));
    for (const auto& f : manifestAt(4).files) EXPECT_TRUE(f.sha256) << f.path;
    EXPECT_EQ(verifications, 2);
    for (int id : eventIDs()) EXPECT_EQ(id, event_id::kBackupCompleted);
}

// A file that cannot be hashed (here a pipe that appeared in the export):
// event 310 names it, the backup still succeeded and stays, its other files
// have their checksums, the hook hears of it, and retention deletes
// nothing in this run.
TEST_F(RunVerifyTest, AHashingFailureFailsTheVerificationButKeepsTheBackup) {
    store.update([](JobsState& s) {
        s.keepBackups = 1;
        s.verifyBackups = true;
    });
    ASSERT_TRUE(runAt(1));
    std::optional<Error> heard;
    verifier = [&](const BackupEngine&, const MadeBackup& made) -> Status {
        heard = made.checksumError;
        return ok();
    };
    ps.onRun = [&](K kind, const std::string&) {
        if (kind == K::Start) {
            ASSERT_EQ(::mkfifo((exportAt(2) / "Web01" / "p").c_str(), 0600), 0);
        }
    };
    ASSERT_TRUE(runAt(2));
    EXPECT_EQ(store.findJob("1")->LastBackup, "2025-08-02 14:02:00");
    EXPECT_TRUE(fs::exists(exportAt(1))) << "retention ran after a failed verification";
    const Manifest m = manifestAt(2);
    EXPECT_TRUE(m.complete);
    for (const auto& f : m.files) EXPECT_EQ(f.sha256.has_value(), f.path != "Web01/p") << f.path;
    auto all = events.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].id, event_id::kChecksumsFailed);
    EXPECT_EQ(all[1].type, EventType::Error);
    EXPECT_NE(all[1].text.find("Web01/p: "), std::string::npos) << all[1].text;
    EXPECT_NE(all[1].text.find("the backup was made and is kept"), std::string::npos);
    EXPECT_EQ(all[2].id, event_id::kBackupCompleted);
    ASSERT_TRUE(heard);
    EXPECT_NE(heard->message.find("Web01/p"), std::string::npos);

    // The next run verifies and retention goes on, the damaged backup
    // counting as one made.
    ps.onRun = nullptr;
    ASSERT_TRUE(runAt(3));
    EXPECT_FALSE(fs::exists(exportAt(1)));
    EXPECT_FALSE(fs::exists(exportAt(2)));
}

TEST_F(RunVerifyTest, AFailedVerificationSkipsRetention) {
    store.update([](JobsState& s) {
        s.keepBackups = 1;
        s.verifyBackups = true;
    });
    ASSERT_TRUE(runAt(1));
    verifier = [](const BackupEngine&, const MadeBackup&) -> Status {
        return fail("Test-VHD failed");
    };
    ASSERT_TRUE(runAt(2));
    EXPECT_TRUE(fs::exists(exportAt(1)));
    EXPECT_TRUE(manifestAt(2).complete);
    verifier = nullptr;
    ASSERT_TRUE(runAt(3));
    EXPECT_FALSE(fs::exists(exportAt(1)));
    EXPECT_FALSE(fs::exists(exportAt(2)));
}

}  // namespace
}  // namespace tolm

namespace tolm {
namespace {

// The service's stop while the files are hashed: the hashing ends, the
// backup stays made (its stamp saved, its manifest complete) and event 310
// says that its checksums were not recorded.
TEST_F(RunVerifyTest, AServiceStopDuringTheHashingKeepsTheBackup) {
    store.update([](JobsState& s) { s.verifyBackups = true; });
    CancelToken stop;
    bool verifierRan = false;
    verifier = [&](const BackupEngine&, const MadeBackup&) -> Status {
        verifierRan = true;
        return ok();
    };
    gNow = testing::localTime(2025, 8, 2, 14, 1, 0);
    BackupEngine e = engine();
    e.cancel = &stop;
    // The export is complete and the VM started when the stop comes.
    ps.onRun = [&](K kind, const std::string&) {
        if (kind == K::Start) stop.cancel();
    };
    ASSERT_TRUE(startBackup(e, "1"));
    EXPECT_EQ(store.findJob("1")->LastBackup, "2025-08-02 14:01:00");
    const Manifest m = manifestAt(1);
    EXPECT_TRUE(m.complete);
    for (const auto& f : m.files) EXPECT_FALSE(f.sha256) << f.path;
    EXPECT_FALSE(verifierRan);
    std::vector<int> ids = eventIDs();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), event_id::kChecksumsFailed);
    EXPECT_NE(events.all().front().text.find("the service is stopping"), std::string::npos)
        << events.all().front().text;
}

}  // namespace
}  // namespace tolm
