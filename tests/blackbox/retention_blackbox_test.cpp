// Retention and the free-space check of `tolm -start`, and the -keep
// setting, against the simulated host.
//
// Each successful backup waits about 10 s for its export folder, which also
// keeps the folder names (one per second) apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The size of the VM disk in a folder a test lays out by hand.
constexpr long long kSeedDiskSize = 4;

json jobEntry(const std::string& id, const std::string& vm) {
    return {{"job_id", id}, {"vm_name", vm}, {"schedule", "daily"},    {"time", "02:00"},
            {"day", ""},    {"date", ""},    {"last_backup", "Never"}, {"enabled", true}};
}

// A manifest as tolm writes it, for folders a test lays out by hand: a
// complete one lists the VM's disk that seed() writes, at `size` bytes.
std::string manifest(const std::string& vm, const std::string& jobID, bool complete,
                     long long size) {
    json m = {{"format", 1},
              {"vm_name", vm},
              {"job_id", jobID},
              {"started", "2020-01-01 02:00:00"},
              {"started_unix", 1577844000},
              {"complete", complete}};
    if (complete) {
        m["completed"] = "2020-01-01 02:10:00";
        m["size"] = size;
        m["files"] = json::array({{{"path", "VM1/disk.vhdx"}, {"size", size}}});
    }
    return m.dump(2);
}

class Retention : public ::testing::Test {
  protected:
    void SetUp() override { backups = sb.dir() / "backups"; }

    void setUp(const json& config, const json& jobs, const json& vms,
               json failures = json::array()) {
        json cfg = config;
        cfg["backupFolder"] = backups.string();
        writeFile(sb.jobsFile(), json{{"config", cfg}, {"jobs", jobs}}.dump(2));
        sb.host().write({{"vms", vms}, {"failures", failures}});
    }

    // A folder below the backup root with a VM folder and, unless empty,
    // this manifest.
    void seed(const std::string& name, const std::string& manifestText) {
        fs::create_directories(backups / name / "VM1");
        writeFile(backups / name / "VM1" / "disk.vhdx", std::string(kSeedDiskSize, 'd'));
        if (!manifestText.empty()) writeFile(backups / name / "tolm-backup.json", manifestText);
    }

    // Backs the job up in a wall-clock second of its own: a backup takes
    // well under a second here, and two in one second would share the
    // export folder's name.
    RunResult startInNewSecond(const std::string& jobID) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        return sb.run({"-start", jobID});
    }

    std::vector<std::string> folders() {
        std::vector<std::string> out;
        if (!fs::exists(backups)) return out;
        for (const auto& e : fs::directory_iterator(backups))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The folders tolm made in this test, oldest first.
    std::vector<std::string> made(const std::vector<std::string>& seeded) {
        std::vector<std::string> out;
        for (const auto& f : folders())
            if (std::find(seeded.begin(), seeded.end(), f) == seeded.end()) out.push_back(f);
        return out;
    }
    bool complete(const std::string& folder) {
        json m = json::parse(readFile(backups / folder / "tolm-backup.json"));
        return m["complete"].get<bool>();
    }
    std::string lastBackup(const std::string& jobID) {
        json j = json::parse(readFile(sb.jobsFile()));
        for (const auto& job : j["jobs"])
            if (job["job_id"] == jobID) return job["last_backup"].get<std::string>();
        return "(no job)";
    }

    Sandbox sb;
    fs::path backups;
};

}  // namespace

// Keep 3 over five good backups and a failed one between them: the failure
// deletes nothing, though four complete backups are there by then; the next
// success prunes the incomplete export and the oldest backups, and folders
// tolm cannot prove are its own stay.
TEST_F(Retention, KeepThreeOverFiveBackupsLeavesThree) {
    setUp({}, json::array({jobEntry("1", "VM1")}), json::array({{{"name", "VM1"}}}));
    RunResult k = sb.run({"-keep", "3"});
    ASSERT_EQ(k.status, 0) << k.out << k.err;

    // From before manifests; of a VM whose name cleans to the same folder
    // name; of another job of this VM; a manifest naming the VM in another
    // case.
    const std::vector<std::string> seeded = {"VM1_20200101_020000", "VM1_20200102_020000",
                                             "VM1_20200103_020000", "VM1_20200104_020000"};
    seed(seeded[0], "");
    seed(seeded[1], manifest("VM:1", "1", true, kSeedDiskSize));
    seed(seeded[2], manifest("VM1", "2", true, kSeedDiskSize));
    seed(seeded[3], manifest("vm1", "1", false, 0));

    auto backup = [&](bool ok) {
        RunResult r = startInNewSecond("1");
        EXPECT_EQ(r.status, ok ? 0 : 1) << r.out << r.err;
    };
    for (int i = 0; i < 3; ++i) backup(true);
    std::vector<std::string> three = made(seeded);
    ASSERT_EQ(three.size(), 3u);

    // A fourth complete backup of this job, older than the three: pruning
    // after the failed run would have deleted it.
    const std::string older = "VM1_20200105_020000";
    seed(older, manifest("VM1", "1", true, kSeedDiskSize));
    std::vector<std::string> notMade = seeded;
    notMade.push_back(older);

    sb.host().write({{"vms", json::array({{{"name", "VM1"}}})},
                     {"failures", json::array({{{"vm", "VM1"}, {"command", "export"}}})}});
    const std::string before = lastBackup("1");
    backup(false);
    EXPECT_EQ(lastBackup("1"), before);
    EXPECT_TRUE(fs::exists(backups / older / "VM1" / "disk.vhdx"))
        << "the failed run deleted a backup";
    std::vector<std::string> four = made(notMade);
    ASSERT_EQ(four.size(), 4u) << "the failed run deleted something";
    const std::string incomplete = four.back();
    EXPECT_FALSE(complete(incomplete));
    EXPECT_EQ(readFile(sb.logFile()).find("deleted by retention"), std::string::npos);

    sb.host().write({{"vms", json::array({{{"name", "VM1"}}})}});
    backup(true);
    EXPECT_FALSE(fs::exists(backups / older));
    std::vector<std::string> five = made(seeded);
    ASSERT_EQ(five.size(), 3u);
    EXPECT_EQ(std::count(five.begin(), five.end(), incomplete), 0);
    EXPECT_EQ(five[0], three[1]);
    EXPECT_EQ(five[1], three[2]);

    backup(true);
    std::vector<std::string> six = made(seeded);
    ASSERT_EQ(six.size(), 3u);
    EXPECT_EQ(six[0], three[2]);
    EXPECT_EQ(six[1], five[2]);
    for (const auto& f : six) EXPECT_TRUE(complete(f)) << f;

    for (const auto& f : seeded) EXPECT_TRUE(fs::exists(backups / f / "VM1" / "disk.vhdx")) << f;
    const std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find("Backup of VM 'VM1' (JobID: 1) deleted by retention (an older backup "
                       "beyond the number to keep): " +
                       (backups / older).string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Backup of VM 'VM1' (JobID: 1) deleted by retention (an incomplete export "
                       "older than the newest backup): " +
                       (backups / incomplete).string() + "\n"),
              std::string::npos)
        << log;
}

// A job's own keep_backups wins over the default, and 0 keeps everything.
TEST_F(Retention, JobKeepWinsAndZeroKeepsAll) {
    setUp({{"keepBackups", 1}}, json::array({jobEntry("1", "VM1")}),
          json::array({{{"name", "VM1"}}}));
    RunResult k = sb.run({"-keep", "0", "-job", "1"});
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(startInNewSecond("1").status, 0);
    EXPECT_EQ(folders().size(), 2u);
}

// With too little room for the last backup's size plus 10 %, the run fails
// before the VM is touched and says how much is needed and free.
TEST_F(Retention, NearlyFullVolumeRefusesBeforeTheShutdown) {
    setUp({}, json::array({jobEntry("1", "VM1")}),
          json::array({{{"name", "VM1"}, {"state", "Running"}}}));
    // A previous backup of 15 TiB (a sparse file, listed in its manifest as
    // it is on disk): more than any volume this runs on.
    const long long huge = 15ll << 40;
    seed("VM1_20200101_020000", "");
    fs::resize_file(backups / "VM1_20200101_020000" / "VM1" / "disk.vhdx", huge);
    json m = json::parse(manifest("VM1", "1", true, huge));
    writeFile(backups / "VM1_20200101_020000" / "tolm-backup.json", m.dump(2));
    const std::string jobsBefore = readFile(sb.jobsFile());

    RunResult r = sb.run({"-start", "1"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Backup failed: not enough free space in the backup folder " +
                         backups.string() + ": "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(18141941858304 bytes; the last backup of VM 'VM1' plus 10 %)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" free ("), std::string::npos) << r.out;
    EXPECT_EQ(sb.host().vmState("VM1"), "Running");
    for (const auto& s : sb.host().scripts()) {
        EXPECT_EQ(s.find("Stop-VM"), std::string::npos) << s;
        EXPECT_EQ(s.find("Export-VM"), std::string::npos) << s;
    }
    EXPECT_TRUE(onlyFailureRecorded(jobsBefore, readFile(sb.jobsFile()), "1"))
        << readFile(sb.jobsFile());
    EXPECT_EQ(folders(), std::vector<std::string>{"VM1_20200101_020000"});
    EXPECT_NE(readFile(sb.logFile()).find("not enough free space"), std::string::npos);
}

// -keep stores the default or a job's own value; bad input changes nothing.
TEST_F(Retention, KeepFlagStoresTheSetting) {
    setUp({}, json::array({jobEntry("1", "VM1"), jobEntry("2", "VM2")}), json::array());
    const std::string before = readFile(sb.jobsFile());
    struct Bad {
        std::vector<std::string> args;
        std::string out;
    };
    const Bad bad[] = {
        {{"-keep", "x"}, "Invalid number of backups to keep: x (a whole number from 0)\n"},
        {{"-keep", "-1"}, "Invalid number of backups to keep: -1 (a whole number from 0)\n"},
        {{"-keep", "3", "-job", "9"}, "Job not found with JobID: 9\n"},
    };
    for (const auto& b : bad) {
        RunResult r = sb.run(b.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, b.out);
        EXPECT_EQ(readFile(sb.jobsFile()), before);
    }

    RunResult r = sb.run({"-keep", "3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Backups to keep for all jobs set to: 3\n");
    r = sb.run({"-keep", "5", "-job", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Backups to keep for VM: VM2 (JobID: 2) set to: 5\n");
    r = sb.run({"-keep", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Backups to keep for all jobs set to: 0 (keep all)\n");

    json j = json::parse(readFile(sb.jobsFile()));
    EXPECT_EQ(j["config"]["keepBackups"], 0);
    EXPECT_FALSE(j["jobs"][0].contains("keep_backups"));
    EXPECT_EQ(j["jobs"][1]["keep_backups"], 5);
}
