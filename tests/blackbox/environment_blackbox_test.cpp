// The real binary against a hostile environment: a disk that is full when
// the jobs file is saved, a jobs.cfg that is a symbolic link, and a backup
// folder on a read-only file system.
//
// The full and the read-only disk are small tmpfs mounts made by the test,
// which needs the right to mount (root on Linux). Where that is missing, the
// test is skipped and says why.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A tmpfs mounted at `at` for the object's lifetime.
class TmpfsMount {
  public:
    TmpfsMount(const fs::path& at, const std::string& options) : at_(at) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::string("cannot mount a tmpfs here (") + std::strerror(errno) +
                   "); mounting needs root or CAP_SYS_ADMIN";
        }
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Makes the mount read-only.
    bool remountReadOnly() {
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

  private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

// True when this process holds CAP_SYS_ADMIN: there a mount that fails is a
// fault of the machine's set-up, and a skip would hide that the test never
// ran.
bool mayMount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("CapEff:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> 21 & 1) != 0;
    }
    return false;
}

// Skips the test where mounting is not allowed; fails it where it is.
#define SKIP_UNLESS_MOUNTED(mount)                                                          \
    do {                                                                                    \
        if (!(mount).mounted()) {                                                           \
            if (mayMount()) FAIL() << (mount).why() << ", although this process may mount"; \
            GTEST_SKIP() << (mount).why();                                                  \
        }                                                                                   \
    } while (0)

// Writes zeros into `file` until the file system has no room left.
void fillUp(const fs::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::vector<char> block(4096, 0);
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
}

const json kJob = {{"job_id", "1"},          {"vm_name", "Web01"}, {"schedule", "daily"},
                   {"time", "02:00"},        {"day", ""},          {"date", ""},
                   {"last_backup", "Never"}, {"enabled", true}};

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The program lives on a small file system that is full when -add and -rm
// save: both end with status 1 and say so, and jobs.cfg keeps every byte.
TEST(Environment, FullDiskDuringASave) {
    Sandbox sb;
    const fs::path vol = sb.dir() / "vol";
    TmpfsMount mount(vol, "size=" + std::to_string(fs::file_size(sb.exe()) + (1 << 20)));
    SKIP_UNLESS_MOUNTED(mount);
    fs::copy_file(sb.exe(), vol / "tolm");
    const std::string jobs =
        json{{"config", {{"backupFolder", (vol / "bk").string()}}}, {"jobs", {kJob}}}.dump(2);
    writeFile(vol / "jobs.cfg", jobs);
    sb.host().write({{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}});
    RunOptions o = sb.options();
    o.cwd = vol;
    // A first run makes the log file, so that the full disk meets the save.
    ASSERT_EQ(runCommand({(vol / "tolm").string(), "-lb"}, o).status, 0);
    fillUp(vol / "filler");

    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    for (const Case& c : {Case{{"-add", "Web02"}, "y\n1\n03:00\n"}, Case{{"-rm", "1"}, "y\nn\n"}}) {
        o.stdinText = c.input;
        std::vector<std::string> argv = {(vol / "tolm").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = runCommand(argv, o);
        EXPECT_EQ(r.status, 1) << c.args[0] << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Failed to save jobs configuration: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
        EXPECT_EQ(readFile(vol / "jobs.cfg"), jobs) << c.args[0];
        EXPECT_EQ(namesIn(vol),
                  (std::vector<std::string>{"filler", "jobs.cfg", "jobs.cfg.lock", "logs", "tolm"}))
            << c.args[0];
    }
}

// jobs.cfg is a symbolic link to a file in another folder: after -add it is
// still that link, and the file it names holds the new job.
TEST(Environment, JobsFileAsSymbolicLink) {
    Sandbox sb;
    fs::create_directories(sb.dir() / "shared");
    writeFile(
        sb.dir() / "shared" / "tolm-jobs.json",
        json{{"config", {{"backupFolder", (sb.dir() / "bk").string()}}}, {"jobs", {kJob}}}.dump(2));
    fs::create_symlink("shared/tolm-jobs.json", sb.jobsFile());
    sb.host().write({{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}});

    RunResult r = sb.run({"-add", "Web02"}, "y\n1\n03:00\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("VM added to backup list with JobID: 2\n"), std::string::npos) << r.out;
    ASSERT_TRUE(fs::is_symlink(sb.jobsFile()));
    EXPECT_EQ(fs::read_symlink(sb.jobsFile()), "shared/tolm-jobs.json");
    json saved = json::parse(readFile(sb.dir() / "shared" / "tolm-jobs.json"));
    ASSERT_EQ(saved["jobs"].size(), 2u);
    EXPECT_EQ(saved["jobs"][1]["vm_name"], "Web02");
    EXPECT_EQ(namesIn(sb.dir() / "shared"), std::vector<std::string>{"tolm-jobs.json"});
}

// The backup folder lies on a read-only file system: the backup fails at the
// folder's creation, the running VM is started again, and -bf refuses the
// folder. (As root, taking write permission away does not stop writes, so
// the test needs a read-only mount.)
TEST(Environment, ReadOnlyBackupFolder) {
    Sandbox sb;
    const fs::path ro = sb.dir() / "ro";
    TmpfsMount mount(ro, "size=1m");
    SKIP_UNLESS_MOUNTED(mount);
    ASSERT_TRUE(mount.remountReadOnly()) << std::strerror(errno);
    const std::string jobs =
        json{{"config", {{"backupFolder", ro.string()}}}, {"jobs", {kJob}}}.dump(2);
    writeFile(sb.jobsFile(), jobs);
    sb.host().write({{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}});

    RunResult r = sb.run({"-start", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Backup failed: failed to copy files for VM: Web01: failed to create "
                          "backup directory: " +
                              ro.string() + "/Web01_",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(sb.host().vmState("Web01"), "Running");
    EXPECT_TRUE(onlyFailureRecorded(jobs, readFile(sb.jobsFile()), "1")) << readFile(sb.jobsFile());
    EXPECT_NE(readFile(sb.logFile()).find("Read-only file system"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(ro));

    r = sb.run({"-bf"}, "0\n" + ro.string() + "\nA\nY\nN\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("❌ Cannot write to directory: open " + ro.string() +
                         "/tolm_write_test.tmp: Read-only file system\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(onlyFailureRecorded(jobs, readFile(sb.jobsFile()), "1")) << readFile(sb.jobsFile());
}
