/*
 * Checks how backup exports are recognised, planned for deletion and deleted, using real folders
 * in a temporary directory. The fixture builds export folders below a "backup" root, most of them
 * with a manifest, and the tests follow the path of retention: parse the manifest, find the
 * exports a job owns, plan which go, delete them and report the outcome. Most folders are one step
 * away from being acceptable, so a refusal points at a single rule. Planning runs on made-up
 * records without touching the disk, and the last pruning test joins all the steps.
 */
#include "backup/retention.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup_fakes.h"
#include "base/text.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;
using testing::FakePowerShell;
using testing::LogCapture;
using testing::RecordingEvents;
using testing::TempDir;

// Sets just the two fields that ownership is matched on. KeepBackups stays unset, which the
// keepCount test relies on to see the default take effect.
Job jobFor(std::string id, std::string vm) {
    Job j;
    j.JobID = std::move(id);
    j.VMName = std::move(vm);
    return j;
}

// Parents are created first because an ofstream does not create directories. Binary mode keeps the
// byte count equal to the string length on Windows too, so file sizes can agree with a manifest.
// An existing file is replaced.
void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The text in `started` is the same for every manifest, so `started` is what tells them apart in
// time. An incomplete manifest gets no completion time, size or files, and `size` is then ignored.
Manifest manifestOf(std::string vm, std::string id, std::int64_t started, bool complete,
                    std::int64_t size = 100) {
    Manifest m;
    m.vm = std::move(vm);
    m.jobID = std::move(id);
    m.startedUnix = started;
    m.started = "2025-01-01 02:00:00";
    m.complete = complete;
    if (complete) {
        m.completed = "2025-01-01 02:10:00";
        m.size = size;
        // The path is relative to the export folder and names the very disk file that exportFolder
        // writes, so manifest and folder contents agree.
        m.files = {{"Web01/Virtual Hard Disks/Web01.vhdx", size}};
    }
    return m;
}

class RetentionTest : public ::testing::Test {
  protected:
    // An export folder below the root with the VM's folder (a disk of 100
    // bytes, as manifestOf lists it) and, unless `manifest` is empty, a
    // manifest with that text.
    fs::path exportFolder(const std::string& name, const std::string& manifest) {
        fs::path f = tmp.path() / "backup" / u8path(name);
        writeText(f / "Web01" / "Virtual Hard Disks" / "Web01.vhdx", std::string(100, 'v'));
        if (!manifest.empty()) writeText(f / u8path(kManifestName), manifest);
        return f;
    }
    // A proven export: its disk holds `size` bytes, as its manifest says.
    fs::path owned(const std::string& name, std::int64_t started, bool complete,
                   std::int64_t size = 100) {
        fs::path f =
            exportFolder(name, manifestText(manifestOf("Web01", "1", started, complete, size)));
        // exportFolder has already written a 100-byte disk. This write truncates and replaces it,
        // so that a `size` other than 100 still matches the manifest.
        writeText(f / "Web01" / "Virtual Hard Disks" / "Web01.vhdx",
                  std::string(static_cast<size_t>(size), 'v'));
        return f;
    }
    std::string root() { return tmp.str("backup"); }
    // Keeps the order findOwnedExports returns, so comparing with a list checks the order as well
    // as the selection.
    std::vector<std::string> ownedNames(const Job& job) {
        std::vector<std::string> names;
        for (const auto& e : findOwnedExports(root(), job)) names.push_back(e.name);
        return names;
    }

    TempDir tmp;
    LogCapture log;
};

TEST_F(RetentionTest, ManifestReadsBackAndRefusesOtherText) {
    for (bool complete : {false, true}) {
        // The name mixes Cyrillic letters and double quotes to exercise encoding and escaping, and
        // 1 << 40 does not fit in 32 bits, so a narrowed size would not compare equal. Both states
        // run because a complete manifest carries more fields.
        Manifest m = manifestOf("Сервер \"1\"", "7", 1700000000, complete, 1ll << 40);
        auto back = parseManifest(manifestText(m));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, m);
    }
    // The rows go from no JSON object at all to objects with one thing wrong. The fourth and fifth
    // differ from each other only in the format number and in the type of vm_name, so each
    // isolates its own check.
    const char* bad[] = {
        "",
        "[]",
        "{\"format\": 1}",
        "{\"format\": 2, \"vm_name\": \"a\", \"job_id\": \"1\", \"started\": \"\", "
        "\"started_unix\": 1, \"complete\": false}",
        "{\"format\": 1, \"vm_name\": 3, \"job_id\": \"1\", \"started\": \"\", "
        "\"started_unix\": 1, \"complete\": false}",
        // complete without its size and files
        "{\"format\": 1, \"vm_name\": \"a\", \"job_id\": \"1\", \"started\": \"\", "
        "\"started_unix\": 1, \"complete\": true}",
    };
    for (const char* text : bad) EXPECT_FALSE(parseManifest(text)) << text;
}

TEST_F(RetentionTest, OnlyProvenFoldersOfTheJobCount) {
    const Job job = jobFor("1", "Web01");
    owned("Web01_20250101_020000", 100, true);
    owned("Web01_20250102_020000", 200, false);
    // Folders from before manifests existed.
    exportFolder("Web01_20240101_020000", "");
    // A VM whose name cleans to the same folder name.
    exportFolder("Web01_20250103_020000", manifestText(manifestOf("Web:01", "1", 300, true)));
    // Another job of the same VM, and a VM name that differs in case only.
    exportFolder("Web01_20250104_020000", manifestText(manifestOf("Web01", "2", 400, true)));
    exportFolder("Web01_20250105_020000", manifestText(manifestOf("web01", "1", 500, true)));
    // Not an export folder's name, or another VM's name form.
    owned("Web01_backup", 600, true);
    // The time part has four digits instead of six. The manifest itself is valid for the job, so
    // the name alone must rule the folder out.
    owned("Web01_20250106_0200", 600, true);
    owned("Other_20250106_020000", 600, true);
    // A damaged manifest, and a folder where the manifest should be.
    exportFolder("Web01_20250107_020000", "{\"format\": 1");
    // A directory takes the manifest's name, so something exists at that path but it is no regular
    // file to read.
    fs::create_directories(tmp.path() / "backup" / "Web01_20250108_020000" / u8path(kManifestName));
    // Links: a linked manifest, and a link to a proven folder outside.
    fs::path outside = tmp.path() / "outside" / "Web01_20250109_020000";
    // This manifest would prove ownership for job 1 if it were reached through a link, so the two
    // cases below fail on the link and not on the content.
    writeText(outside / u8path(kManifestName), manifestText(manifestOf("Web01", "1", 700, true)));
    // The empty text makes exportFolder skip the manifest, which leaves its name free for the
    // symlink created next.
    fs::path linked = exportFolder("Web01_20250110_020000", "");
    fs::create_symlink(outside / u8path(kManifestName), linked / u8path(kManifestName));
    fs::create_directory_symlink(outside, tmp.path() / "backup" / "Web01_20250111_020000");
    // A proven folder one level too deep.
    fs::path deep = tmp.path() / "backup" / "sub" / "Web01_20250112_020000";
    writeText(deep / u8path(kManifestName), manifestText(manifestOf("Web01", "1", 800, true)));

    EXPECT_EQ(ownedNames(job),
              (std::vector<std::string>{"Web01_20250101_020000", "Web01_20250102_020000"}));
    // The newer export (started 200) is incomplete and has no size, so the answer comes from the
    // one started at 100. The expected 100 is that export's size in bytes, not its start time.
    EXPECT_EQ(lastCompleteBackupSize(root(), job), 100);
    // The same tree seen by the job whose VM is "Web:01": the exact name in the manifest decides,
    // although both VMs share one folder name form.
    EXPECT_EQ(ownedNames(jobFor("1", "Web:01")),
              (std::vector<std::string>{"Web01_20250103_020000"}));
    // A job without owned exports gives no value rather than a size of 0.
    EXPECT_EQ(lastCompleteBackupSize(root(), jobFor("9", "Web01")), std::nullopt);
}

TEST_F(RetentionTest, PlanKeepsTheNewestAndTheBackupJustMade) {
    // Folders in start order: C = complete, I = incomplete; the last
    // listed "*" is the backup just made.
    struct Case {
        const char* name;
        std::string folders;
        int keep;
        std::string justMade;  // index into folders
        std::string deleted;   // indexes, oldest first
    };
    // In "ICICC" with keep 2, the complete folders are 1, 3 and 4: 3 and 4 stay, 1 is beyond the
    // count, and 0 and 2 are incomplete and older than 4, which gives "012". In "CCC" with keep 1
    // and 0 just made, folder 0 uses up the one place, so 1 and 2 go although they started later.
    const Case cases[] = {
        {"keep 0 deletes nothing", "CCCCI", 0, "3", ""},
        {"negative keeps everything", "CCCCC", -1, "4", ""},
        {"keep 3 of five", "CCCCC", 3, "4", "01"},
        {"fewer than keep", "CC", 3, "1", ""},
        {"keep 1", "CCC", 1, "2", "01"},
        {"incomplete older goes, newer stays", "CICCI", 5, "3", "1"},
        {"incomplete after the newest complete stays", "CCI", 3, "1", ""},
        {"incomplete and beyond keep", "ICICC", 2, "4", "012"},
        {"just made never goes, even when sorted oldest", "CCC", 1, "0", "12"},
        {"no complete backup: incomplete stays", "II", 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OwnedExport> owned;
        // Start times are 0, 10, 20 and so on, so the index is also the age order. One digit per
        // index is enough because no row has more than ten folders.
        for (size_t i = 0; i < c.folders.size(); ++i) {
            OwnedExport e;
            e.name = "Web01_2025010" + std::to_string(i) + "_020000";
            e.folder = root() + "/" + e.name;
            e.manifest =
                manifestOf("Web01", "1", static_cast<std::int64_t>(i) * 10, c.folders[i] == 'C');
            owned.push_back(e);
        }
        std::string justMade =
            c.justMade.empty() ? std::string() : owned[std::stoul(c.justMade)].folder;
        std::string deleted;
        for (const auto& item : planPrune(owned, c.keep, justMade)) {
            for (size_t i = 0; i < owned.size(); ++i)
                if (owned[i].folder == item.folder) deleted += std::to_string(i);
            // The index just appended to `deleted` leads back to the folder's manifest, so the
            // reason must agree with its state: complete means beyond the count, incomplete means
            // older than a complete one.
            EXPECT_EQ(item.reason, owned[deleted.back() - '0'].manifest.complete
                                       ? PruneReason::BeyondKeep
                                       : PruneReason::IncompleteOlder);
        }
        EXPECT_EQ(deleted, c.deleted);
    }
}

TEST_F(RetentionTest, DeletionNeverFollowsLinksOutOfTheFolder) {
    fs::path f = owned("Web01_20250101_020000", 100, true);
    fs::path outside = tmp.path() / "outside";
    writeText(outside / "keep.txt", "keep");
    // A recursive delete that went through this link would remove keep.txt. The second link does
    // the same for a single file.
    fs::create_directory_symlink(outside, f / "Web01" / "linked-folder");
    fs::create_symlink(outside / "keep.txt", f / "linked-file");

    ASSERT_TRUE(deleteExport(root(), pathString(f)));
    // symlink_status looks at the path itself without following a link, so this shows that nothing
    // at all is left under that name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(tmp.path() / "backup"));
}

TEST_F(RetentionTest, DeletionRefusesWhatItCannotProve) {
    fs::path plain = exportFolder("Web01_20240101_020000", "");
    fs::path deep = tmp.path() / "backup" / "sub" / "Web01_20250101_020000";
    writeText(deep / u8path(kManifestName), manifestText(manifestOf("Web01", "1", 1, true)));
    fs::path outside = tmp.path() / "outside" / "Web01_20250102_020000";
    writeText(outside / u8path(kManifestName), manifestText(manifestOf("Web01", "1", 1, true)));
    fs::path link = tmp.path() / "backup" / "Web01_20250102_020000";
    fs::create_directory_symlink(outside, link);

    // Each path breaks one condition: `plain` has no manifest, `deep` is not directly below the
    // root, `link` is a symlink, and `outside` lies elsewhere. The last three do lead to a valid
    // manifest.
    for (const fs::path& p : {plain, deep, link, outside}) {
        SCOPED_TRACE(p.string());
        EXPECT_FALSE(deleteExport(root(), pathString(p)));
    }
    // A refusal must come before anything is removed, so the contents are checked too and not just
    // the return value.
    EXPECT_TRUE(fs::exists(plain / "Web01"));
    EXPECT_TRUE(fs::exists(deep / u8path(kManifestName)));
    EXPECT_TRUE(fs::exists(outside / u8path(kManifestName)));
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(RetentionTest, PruningReportsEachDeletionAndEachFailure) {
    FakePowerShell ps;
    JobStore store;
    ActiveJobs active;
    std::ostringstream out;
    RecordingEvents events;
    BackupEngine engine{ps, store, active, out, nullptr, {}};
    engine.events = &events;

    fs::path a = owned("Web01_20250101_020000", 100, true);
    fs::path b = owned("Web01_20250102_020000", 200, false);
    fs::path c = owned("Web01_20250103_020000", 300, true);
    fs::path d = owned("Web01_20250104_020000", 400, true);
    // The first deletion fails; the others go on.
    int calls = 0;
    // Only the first call fails. Later calls run the real deletion, so the checks on b and c below
    // see its effect on disk.
    auto remove = [&](const std::string& r, const std::string& folder) -> Status {
        if (calls++ == 0) return fail("access denied");
        return deleteExport(r, folder);
    };
    // With keep 1 and d just made, a and c are beyond the count and b is incomplete and older.
    // They are handled oldest first, so a meets the failing call.
    pruneAfterBackup(engine, root(), jobFor("1", "Web01"), 1, pathString(d), remove);

    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::exists(c));
    EXPECT_TRUE(fs::exists(d));
    auto all = events.all();
    // One event for each attempted deletion and none for d. The assertion stops the test before
    // the indexing below could run past the end.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].type, EventType::Warning);
    EXPECT_EQ(all[0].id, event_id::kPruneFailed);
    EXPECT_NE(all[0].text.find("access denied"), std::string::npos) << all[0].text;
    EXPECT_NE(all[0].text.find(pathString(a)), std::string::npos) << all[0].text;
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(all[i].type, EventType::Information);
        EXPECT_EQ(all[i].id, event_id::kBackupPruned);
        EXPECT_EQ(all[i].text.rfind("Backup of VM 'Web01' (JobID: 1) deleted by retention", 0), 0u)
            << all[i].text;
    }
    EXPECT_NE(all[1].text.find(pathString(b)), std::string::npos);
    EXPECT_NE(all[2].text.find(pathString(c)), std::string::npos);
    EXPECT_TRUE(log.hasPrefix("WARNING: Backup of VM 'Web01' (JobID: 1) could not be deleted"))
        << log.text();
}

TEST_F(RetentionTest, KeepCountOfTheJobWinsOverTheDefault) {
    Job j = jobFor("1", "Web01");
    EXPECT_EQ(keepCount(j, std::nullopt), 0);
    EXPECT_EQ(keepCount(j, 4), 4);
    j.KeepBackups = 2;
    EXPECT_EQ(keepCount(j, 4), 2);
    // Zero is a set value, not a missing one: it overrides the default of 4, and planPrune deletes
    // nothing for it.
    j.KeepBackups = 0;
    EXPECT_EQ(keepCount(j, 4), 0);
}

}  // namespace
}  // namespace tolm
