// What retention and -rm delete, against a backup folder that others can
// write to: links inside an old export, an export folder that is itself a
// link, and two VMs whose names clean to the same folder name. In every
// case what a link points to is intact afterwards.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "manifest_cases.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json jobEntry(const std::string& id, const std::string& vm) {
    return {{"job_id", id}, {"vm_name", vm}, {"schedule", "daily"},    {"time", "02:00"},
            {"day", ""},    {"date", ""},    {"last_backup", "Never"}, {"enabled", true}};
}

// A complete manifest of VM1's job 1 that matches `files` (path, size).
std::string completeManifest(const std::vector<std::pair<std::string, long long>>& files) {
    json list = json::array();
    long long size = 0;
    for (const auto& [path, bytes] : files) {
        list.push_back({{"path", path}, {"size", bytes}});
        size += bytes;
    }
    return json{{"format", 1},
                {"vm_name", "VM1"},
                {"job_id", "1"},
                {"started", "2020-01-02 02:00:00"},
                {"started_unix", 1577930400},
                {"complete", true},
                {"completed", "2020-01-02 02:10:00"},
                {"size", size},
                {"files", list}}
        .dump(2);
}

// "YYYYMMDD_HHMMSS" of the local time `t`, as export folders are named.
std::string folderStamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

class DeletionSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        backups = sb.dir() / "backups";
        outside = sb.dir() / "outside";
        writeFile(outside / "keep.txt", "keep");
        writeFile(outside / "data" / "important.vhdx", "important");
        writeFile(outside / "archive" / "VM1" / "disk.vhdx", "archived");
        writeFile(outside / "archive" / "tolm-backup.json",
                  completeManifest({{"VM1/disk.vhdx", 8}}));
    }
    void setUp(const json& config, const json& jobs, const json& vms) {
        json cfg = config;
        cfg["backupFolder"] = backups.string();
        writeFile(sb.jobsFile(), json{{"config", cfg}, {"jobs", jobs}}.dump(2));
        sb.host().write({{"vms", vms}});
    }
    void expectOutsideIntact() {
        EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
        EXPECT_EQ(readFile(outside / "data" / "important.vhdx"), "important");
        EXPECT_EQ(readFile(outside / "archive" / "VM1" / "disk.vhdx"), "archived");
        EXPECT_TRUE(fs::is_regular_file(outside / "archive" / "tolm-backup.json"));
    }
    // An old export of VM1 holding its disk and links to the outside folder.
    fs::path seedExportWithLinks(const std::string& name, const std::string& manifestText) {
        const fs::path f = backups / name;
        writeFile(f / "VM1" / "disk.vhdx", "data");
        fs::create_directory_symlink(outside / "data", f / "VM1" / "linked-folder");
        fs::create_symlink(outside / "keep.txt", f / "linked-file");
        if (!manifestText.empty()) writeFile(f / "tolm-backup.json", manifestText);
        return f;
    }
    std::vector<std::string> folders() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(backups))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    json manifestIn(const fs::path& folder) {
        return json::parse(readFile(folder / "tolm-backup.json"));
    }

    Sandbox sb;
    fs::path backups, outside;
};

}  // namespace

// Keep 1: the next backup deletes the old failed export, links inside it
// removed as links; the export folder that is a link to an archived copy
// with a matching manifest is not a folder of tolm's and stays, and so does
// the copy.
TEST_F(DeletionSafety, RetentionNeverFollowsALink) {
    setUp({{"keepBackups", 1}}, json::array({jobEntry("1", "VM1")}),
          json::array({{{"name", "VM1"}}}));
    const fs::path old = seedExportWithLinks("VM1_20200101_020000", failedManifest());
    fs::create_directories(backups);
    fs::create_directory_symlink(outside / "archive", backups / "VM1_20200102_020000");

    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
    EXPECT_TRUE(fs::is_symlink(backups / "VM1_20200102_020000"));
    expectOutsideIntact();
    const std::vector<std::string> left = folders();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], "VM1_20200102_020000");
    EXPECT_TRUE(manifestIn(backups / left[1])["complete"].get<bool>());
    const std::string log = readFile(sb.logFile());
    EXPECT_NE(
        log.find("deleted by retention (an incomplete export older than the newest backup): " +
                 old.string()),
        std::string::npos)
        << log;
}

// A manifest that does not match its folder proves nothing: a huge one, one
// whose size is not its files', one listing files that are not there. None
// of their folders is deleted or used for the free-space check.
TEST_F(DeletionSafety, AManifestThatDoesNotMatchItsFolderProvesNothing) {
    setUp({{"keepBackups", 1}}, json::array({jobEntry("1", "VM1")}),
          json::array({{{"name", "VM1"}, {"state", "Running"}}}));
    const std::string huge = std::string(2 << 20, ' ') + completeManifest({{"VM1/disk.vhdx", 4}});
    json claimsTooMuch = json::parse(completeManifest({{"VM1/disk.vhdx", 4}}));
    claimsTooMuch["size"] = 9223372036854775807ll;
    const std::string missingFile = completeManifest({{"VM1/disk.vhdx", 4}, {"VM1/gone.avhdx", 9}});
    const std::vector<std::pair<std::string, std::string>> seeded = {
        {"VM1_20200101_020000", huge},
        {"VM1_20200102_020000", claimsTooMuch.dump()},
        {"VM1_20200103_020000", missingFile},
    };
    for (const auto& [name, text] : seeded) {
        writeFile(backups / name / "VM1" / "disk.vhdx", "data");
        writeFile(backups / name / "tolm-backup.json", text);
    }

    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("not enough free space"), std::string::npos) << r.out;
    for (const auto& [name, text] : seeded) {
        EXPECT_EQ(readFile(backups / name / "tolm-backup.json"), text) << name;
        EXPECT_EQ(readFile(backups / name / "VM1" / "disk.vhdx"), "data") << name;
    }
    const std::string log = readFile(sb.logFile());
    for (const auto& [name, text] : seeded)
        EXPECT_NE(log.find((backups / name).string()), std::string::npos) << name;
    EXPECT_NE(log.find("proves nothing"), std::string::npos) << log;
}

// -rm with its data deleted removes the VM's export folders; links inside
// them go as links, and an export folder that is itself a link is not the
// VM's data.
TEST_F(DeletionSafety, RemovingAJobsDataNeverFollowsALink) {
    setUp({}, json::array({jobEntry("1", "VM1")}), json::array({{{"name", "VM1"}}}));
    const fs::path old = seedExportWithLinks("VM1_20200101_020000", "");
    fs::create_directory_symlink(outside / "archive", backups / "VM1_20200102_020000");

    RunResult r = sb.run({"-rm", "1"}, "Y\nY\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Backup data for VM: VM1 deleted successfully."), std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
    EXPECT_TRUE(fs::is_symlink(backups / "VM1_20200102_020000"));
    expectOutsideIntact();
}

// "A:B" and "AB" clean to the same folder name. Started at the same moment,
// with the plain names of the coming seconds taken by folders of someone
// else, each run creates a folder of its own with the "_<n>" suffix and
// touches no other; retention of one job never touches the other's backup.
TEST_F(DeletionSafety, VMsWhoseNamesCleanAlikeGetAFolderEach) {
    setUp({{"keepBackups", 1}}, json::array({jobEntry("1", "A:B"), jobEntry("2", "AB")}),
          json::array({{{"name", "A:B"}}, {{"name", "AB"}}}));
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> foreign;
    for (int s = -1; s <= 60; ++s) {
        foreign.push_back("AB_" + folderStamp(now + s));
        writeFile(backups / foreign.back() / "foreign.txt", "not tolm's");
    }

    Child one = sb.start({"-start", "1"});
    Child two = sb.start({"-start", "2"});
    RunResult r1 = one.wait();
    RunResult r2 = two.wait();
    ASSERT_EQ(r1.status, 0) << r1.out << r1.err;
    ASSERT_EQ(r2.status, 0) << r2.out << r2.err;

    auto made = [&] {
        std::vector<std::string> out;
        for (const auto& f : folders())
            if (std::find(foreign.begin(), foreign.end(), f) == foreign.end()) out.push_back(f);
        return out;
    };
    auto ownerOf = [&](const std::string& folder) {
        return manifestIn(backups / folder)["vm_name"].get<std::string>();
    };
    std::vector<std::string> first = made();
    ASSERT_EQ(first.size(), 2u);
    for (const auto& f : first) {
        EXPECT_TRUE(manifestIn(backups / f)["complete"].get<bool>()) << f;
        EXPECT_TRUE(f.ends_with("_2") || f.ends_with("_3")) << f;
    }
    EXPECT_NE(ownerOf(first[0]), ownerOf(first[1]));
    const std::string abFolder = ownerOf(first[0]) == "A:B" ? first[0] : first[1];

    RunResult again = sb.run({"-start", "2"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    std::vector<std::string> second = made();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(std::find(second.begin(), second.end(), abFolder), second.end());
    EXPECT_TRUE(manifestIn(backups / abFolder)["complete"].get<bool>());
    for (const auto& f : foreign) {
        EXPECT_EQ(readFile(backups / f / "foreign.txt"), "not tolm's") << f;
        EXPECT_FALSE(fs::exists(backups / f / "tolm-backup.json")) << f;
    }
}
