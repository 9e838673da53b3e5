#include "store/job_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/text.h"
#include "platform/file.h"
#include "store/jobs_file.h"
#include "test_util.h"
#include "util/log.h"

extern char** environ;

namespace tolm {
namespace {

namespace fs = std::filesystem;

using Dir = testing::TempDir;
using testing::LogCapture;
using testing::writeFile;

std::string readFile(const std::string& path) {
    auto r = platform::readWholeFile(path);
    return r ? *r : std::string("<unreadable>");
}

// A jobs file in the full form with no jobs and this backup folder.
std::string jobsFileWithFolder(const std::string& folder) {
    JobsConfig c;
    c.config.BackupFolder = folder;
    return encodeJobsFile(c);
}

void quietLog() {
    Logger::instance().setSink([](int, std::string_view) {});
}

Job J(std::string id, std::string vm, bool enabled = true, std::string last = "Never") {
    Job j;
    j.JobID = std::move(id);
    j.VMName = std::move(vm);
    j.Schedule = "daily";
    j.Time = "02:00";
    j.LastBackup = std::move(last);
    j.Enabled = enabled;
    return j;
}

std::string vmNames(const std::vector<Job>& jobs) {
    std::string out;
    for (const auto& j : jobs) out += (out.empty() ? "" : ",") + j.JobID + ":" + j.VMName;
    return out;
}

class JobStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quietLog();
        store.setPaths(path, "/default/folder");
    }
    void TearDown() override { Logger::instance().setSink({}); }
    Dir dir;
    std::string path = dir.file("jobs.cfg");
    JobStore store;
};

TEST_F(JobStoreTest, MissingFileLoadFailsAndFirstSaveCreatesIt) {
    LogCapture log;
    store.addJob(J("7", "kept"));
    auto r = store.loadJobs();
    ASSERT_FALSE(r);
    EXPECT_EQ(store.loadState(), LoadState::Missing);
    EXPECT_EQ(log.lines().at(0), "Could not load jobs file: " + r.error().message);
    EXPECT_NE(r.error().message.find(path), std::string::npos);
    EXPECT_EQ(vmNames(store.jobs()), "7:kept");
    EXPECT_EQ(store.backupFolder(), "/default/folder");

    ASSERT_TRUE(store.saveJobs());
    EXPECT_EQ(
        readFile(path),
        "{\n  \"config\": {\n    \"backupFolder\": \"/default/folder\"\n  },\n  \"jobs\": [\n    "
        "{\n"
        "      \"job_id\": \"7\",\n      \"vm_name\": \"kept\",\n      \"schedule\": \"daily\",\n"
        "      \"time\": \"02:00\",\n      \"day\": \"\",\n      \"date\": \"\",\n"
        "      \"last_backup\": \"Never\",\n      \"enabled\": true\n    }\n  ]\n}");
    EXPECT_EQ(fs::status(u8path(path)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

TEST_F(JobStoreTest, SaveLogsEveryLine) {
    store.addJob(J("1", "a", false));
    store.addJob(J("2", "b"));
    store.addJob(J("3", "c"));
    LogCapture log;
    ASSERT_TRUE(store.saveJobs());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "=== SAVING JOBS CONFIGURATION ===");
    EXPECT_EQ(lines[1].rfind("Saving 3 jobs to " + path + " at ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].size(), ("Saving 3 jobs to " + path + " at 2024-01-01 00:00:00").size());
    EXPECT_EQ(lines[2], "Job summary before save: 3 total jobs, 2 enabled, 1 disabled");
    EXPECT_EQ(lines[3], "Jobs configuration saved successfully to " + path);
    EXPECT_EQ(lines[4], "File size: " + std::to_string(readFile(path).size()) +
                            " bytes, Service will detect changes automatically");
    EXPECT_EQ(lines[5], "=== JOBS SAVE COMPLETE ===");
}

TEST_F(JobStoreTest, LoadFullFormLogsAndReplacesMemory) {
    writeFile(
        path,
        R"({"config":{"backupFolder":""},"jobs":[{"job_id":"1","vm_name":"a & b"},{"job_id":"2"}]})");
    store.addJob(J("9", "gone"));
    store.setPaths(path, "/default/folder");  // memory as at process start, but with a job
    LogCapture log;
    ASSERT_TRUE(store.loadJobs());
    EXPECT_EQ(store.loadState(), LoadState::Loaded);
    EXPECT_EQ(vmNames(store.jobs()), "1:a & b,2:");
    EXPECT_EQ(store.backupFolder(), "");  // an empty folder in the file is taken too
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Jobs loaded successfully from jobs.cfg - 2 jobs found",
                                        "Backup folder loaded from config: "}));
}

// A relative backup folder in the file means the folder below the jobs
// file's folder (the program's), whatever the working folder; the file keeps
// the text as written.
TEST_F(JobStoreTest, RelativeBackupFolderIsTakenBelowTheJobsFilesFolder) {
    struct Case {
        std::string inFile;
        std::string root;
        bool logged;
    };
    const Case cases[] = {
        {"bk", dir.str() + "/bk", true},
        {"./a/../bk/", dir.str() + "/bk/", true},
        {dir.str() + "/abs", dir.str() + "/abs", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inFile);
        writeFile(path, jobsFileWithFolder(c.inFile));
        LogCapture log;
        ASSERT_TRUE(store.loadJobs());
        EXPECT_EQ(store.backupFolder(), c.inFile);
        EXPECT_EQ(store.backupRoot(), c.root);
        const std::string line = "Backup folder " + c.inFile + " is relative: backups go to " +
                                 c.root + ", below the program's folder";
        const auto lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), c.logged ? 1 : 0);
    }
}

TEST_F(JobStoreTest, LegacyFormKeepsFolderAndNextSaveWritesFullForm) {
    writeFile(path, R"([{"job_id":"1","vm_name":"x","enabled":true}])");
    LogCapture log;
    ASSERT_TRUE(store.loadJobs());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "Attempting to load jobs in legacy format...",
                  "Jobs loaded successfully from jobs.cfg (legacy format) - 1 jobs found",
                  "Using default backup folder: /default/folder"}));
    EXPECT_EQ(store.backupFolder(), "/default/folder");
    ASSERT_TRUE(store.saveJobs());
    auto back = decodeJobsFile(readFile(path));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->legacy);
    EXPECT_EQ(back->config.config.BackupFolder, "/default/folder");
    EXPECT_EQ(vmNames(*back->config.Jobs), "1:x");
}

TEST_F(JobStoreTest, EmptyObjectLoadsEmptyAndListNeverCreatedIsWrittenAsNull) {
    writeFile(path, "{}");
    ASSERT_TRUE(store.loadJobs());
    EXPECT_TRUE(store.jobs().empty());
    EXPECT_EQ(store.backupFolder(), "");
    store.setBackupFolder("/b");
    ASSERT_TRUE(store.saveJobs());
    EXPECT_EQ(readFile(path),
              "{\n  \"config\": {\n    \"backupFolder\": \"/b\"\n  },\n  \"jobs\": null\n}");
    // Once a job was added and removed the list exists: [].
    store.addJob(J("1", "a"));
    store.removeJob("1");
    ASSERT_TRUE(store.saveJobs());
    EXPECT_EQ(readFile(path),
              "{\n  \"config\": {\n    \"backupFolder\": \"/b\"\n  },\n  \"jobs\": []\n}");
}

// A jobs file of no bytes or of white space alone holds no jobs: it loads,
// keeps the backup folder, and the next save writes the full form. One that
// turns empty behind this process's back merges like any other change.
TEST_F(JobStoreTest, EmptyFileHoldsNoJobs) {
    for (const std::string bytes : {"", " \r\n\t\n"}) {
        SCOPED_TRACE("[" + bytes + "]");
        store.setPaths(path, "/default/folder");
        writeFile(path, bytes);
        LogCapture log;
        ASSERT_TRUE(store.loadJobs());
        EXPECT_EQ(store.loadState(), LoadState::Loaded);
        EXPECT_TRUE(store.jobs().empty());
        EXPECT_EQ(store.backupFolder(), "/default/folder");
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"Jobs file jobs.cfg is empty - 0 jobs found",
                                            "Using default backup folder: /default/folder"}));
        store.addJob(J("1", "new"));
        ASSERT_TRUE(store.saveJobs());
        EXPECT_EQ(vmNames(store.jobs()), "1:new");

        // Emptied by hand while this process holds its list: the save
        // merges into the empty file and keeps this process's new job.
        writeFile(path, bytes);
        store.addJob(J("2", "newer"));
        ASSERT_TRUE(store.saveJobs());
        EXPECT_EQ(vmNames(store.jobs()), "2:newer");
        auto back = decodeJobsFull(readFile(path));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->config.BackupFolder, "/default/folder");
    }
}

// A jobs.cfg that is a symbolic link (here a relative one, to a file in
// another folder) is still that link after a save; the file it names holds
// the new content.
TEST_F(JobStoreTest, SymbolicLinkAsJobsFileStaysALink) {
    fs::create_directories(u8path(dir.file("shared")));
    const std::string real = dir.file("shared/jobs.json");
    writeFile(real, R"({"config":{"backupFolder":"/b"},"jobs":[]})");
    fs::create_symlink("shared/jobs.json", u8path(path));
    ASSERT_TRUE(store.loadJobs());
    store.addJob(J("1", "linked"));
    LogCapture log;
    ASSERT_TRUE(store.saveJobs());
    EXPECT_TRUE(fs::is_symlink(u8path(path)));
    EXPECT_EQ(fs::read_symlink(u8path(path)), "shared/jobs.json");
    auto back = decodeJobsFull(readFile(real));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->Jobs->size(), 1u);
    EXPECT_EQ((*back->Jobs)[0].VMName, "linked");
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Jobs file " + path + " is a symbolic link to " + real),
              lines.end());
    // No temporary file is left beside the link or the file.
    for (const std::string& folder : {dir.str(), dir.file("shared")})
        for (const auto& e : fs::directory_iterator(u8path(folder)))
            EXPECT_EQ(pathString(e.path().filename()).find(".tmp-"), std::string::npos);

    // A link in a loop cannot be followed: the save refuses and says why.
    fs::remove(u8path(path));
    fs::create_symlink("jobs.cfg", u8path(path));
    auto s = store.saveJobs();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message.rfind("refusing to replace jobs file " + path +
                                          ": it is a symbolic link whose target cannot be followed",
                                      0),
              0u)
        << s.error().message;
    EXPECT_TRUE(fs::is_symlink(u8path(path)));
}

TEST_F(JobStoreTest, UnparsableFileFailsLoadAndIsNeverOverwritten) {
    const std::string bad = R"({"jobs":[{"job_id":5,"vm_name":"precious"}]})";
    for (const std::string& bytes : {bad, std::string("garbage"), std::string(" \n{")}) {
        writeFile(path, bytes);
        LogCapture log;
        auto r = store.loadJobs();
        ASSERT_FALSE(r) << bytes;
        EXPECT_EQ(store.loadState(), LoadState::Unreadable);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Attempting to load jobs in legacy format...");
        EXPECT_EQ(lines[1], "Error parsing jobs file in both formats: " + r.error().message);

        store.addJob(J("1", "new"));
        auto s = store.saveJobs();
        ASSERT_FALSE(s) << bytes;
        EXPECT_EQ(s.error().message.rfind("refusing to overwrite jobs file " + path + ": ", 0), 0u)
            << s.error().message;
        EXPECT_EQ(log.lines().back(), "ERROR: Failed to write jobs file: " + s.error().message);
        EXPECT_EQ(readFile(path), bytes);
        EXPECT_EQ(vmNames(store.jobs()), "1:new");  // memory keeps the unsaved change
        store.removeJob("1");
    }
    // A folder in the file's place cannot be read: refused too.
    fs::remove(u8path(path));
    fs::create_directory(u8path(path));
    ASSERT_FALSE(store.loadJobs());
    EXPECT_EQ(store.loadState(), LoadState::Unreadable);
    EXPECT_FALSE(store.saveJobs());
    EXPECT_TRUE(fs::is_directory(u8path(path)));
}

// A large file's text is given back while its jobs are read. A document that
// then needs a second reading from the start (here: a fraction, which the
// quick reader leaves to the library; a syntax error at the very end) is read
// again from the file, with the same outcome as a file read in one go.
TEST_F(JobStoreTest, LargeFileReadsTheSameWhenItsTextIsGivenBackOnTheWay) {
    std::string jobs;
    for (int i = 1; i <= 5000; ++i) {
        jobs +=
            fmt::format(R"({{"job_id":"{}","vm_name":"vm-{}","schedule":"daily","time":"02:00",)"
                        R"("last_backup":"2026-12-13 02:00:00","enabled":true}},)",
                        i, i);
    }
    const std::string plain = R"({"config":{"backupFolder":"/b"},"jobs":[)" + jobs + "{}]}";
    const std::string fraction =
        R"({"config":{"backupFolder":"/b"},"jobs":[)" + jobs + R"({"x":1.5}]})";
    const std::string broken = R"({"config":{"backupFolder":"/b"},"jobs":[)" + jobs + "{}],}";
    ASSERT_GT(plain.size(), 2 * TextRelease{}.step);
    for (const std::string* text : {&plain, &fraction}) {
        writeFile(path, *text);
        LogCapture log;
        ASSERT_TRUE(store.loadJobs());
        EXPECT_EQ(store.jobs().size(), 5001u);
        EXPECT_EQ(store.jobs()[4999].VMName, "vm-5000");
        EXPECT_EQ(store.backupFolder(), "/b");
        EXPECT_EQ(log.lines().at(0), "Jobs loaded successfully from jobs.cfg - 5001 jobs found");
        // What was read is what is on disk: saving merges nothing.
        ASSERT_TRUE(store.saveJobs());
        for (const auto& line : log.lines())
            EXPECT_EQ(line.find("Jobs file changed since"), std::string::npos) << line;
    }
    writeFile(path, broken);
    auto r = store.loadJobs();
    ASSERT_FALSE(r);
    EXPECT_EQ(store.loadState(), LoadState::Unreadable);
    EXPECT_EQ(r.error().message, jobsFileErrorText(path, decodeJobsFile(broken).error().message));
}

TEST_F(JobStoreTest, SaveIntoMissingFolderFails) {
    JobStore other;
    other.setPaths(dir.file("no/such/jobs.cfg"), "/d");
    LogCapture log;
    auto s = other.saveJobs();
    ASSERT_FALSE(s);
    EXPECT_EQ(log.lines().back(), "ERROR: Failed to write jobs file: " + s.error().message);
    EXPECT_FALSE(fs::exists(u8path(dir.file("no"))));
}

TEST(JobStoreNextID, Cases) {
    struct Case {
        std::vector<std::string> ids;
        std::string want;
    };
    const Case cases[] = {
        {{}, "1"},
        {{"1", "2", "x"}, "3"},
        {{"007", "-4"}, "8"},
        {{"1", "2", "5"}, "6"},
        {{"-3", "0"}, "1"},
        {{"+12", " 13", "14 ", "1e3", ""}, "13"},
        {{"9223372036854775806"}, "9223372036854775807"},
        {{"9223372036854775807"}, "9223372036854775808"},
        {{"9223372036854775808", "4"}, "5"},  // beyond 64 bits: skipped
    };
    for (const auto& c : cases) {
        JobStore s;
        for (const auto& id : c.ids) s.addJob(J(id, "v"));
        EXPECT_EQ(s.getNextJobID(), c.want) << ::testing::PrintToString(c.ids);
    }
    // The highest identifier is handed out again once its job is gone.
    JobStore s;
    s.addJob(J("1", "a"));
    s.addJob(J("2", "b"));
    s.removeJob("2");
    EXPECT_EQ(s.getNextJobID(), "2");
}

TEST_F(JobStoreTest, AmpersandRoundTripThroughTheFile) {
    store.addJob(J("1", "R&D <main>"));
    ASSERT_TRUE(store.saveJobs());
    EXPECT_NE(readFile(path).find("\"R\\u0026D \\u003cmain\\u003e\""), std::string::npos);
    JobStore other;
    other.setPaths(path, "/d");
    ASSERT_TRUE(other.loadJobs());
    EXPECT_EQ(other.jobs().at(0).VMName, "R&D <main>");
}

// Two stores on one file stand for two processes (the flock lock is per open
// file, so they exclude each other as processes do).
class TwoProcesses : public JobStoreTest {
  protected:
    void SetUp() override {
        JobStoreTest::SetUp();
        store.setBackupFolder("/b");
        store.addJob(J("1", "a"));
        store.addJob(J("2", "b"));
        store.addJob(J("3", "c"));
        ASSERT_TRUE(store.saveJobs());
        for (JobStore* s : {&service, &console}) {
            s->setPaths(path, "/default/folder");
            ASSERT_TRUE(s->loadJobs());
        }
    }
    JobStore service, console;
};

TEST_F(TwoProcesses, ConcurrentChangesAreAllKept) {
    // The console adds job 4 and removes job 2; the service, still on its
    // old list, stamps job 3 and saves.
    console.addJob(J(console.getNextJobID(), "d"));
    ASSERT_TRUE(console.removeJob("2"));
    ASSERT_TRUE(console.saveJobs());
    ASSERT_TRUE(service.stampLastBackup("3", "2024-05-06 07:08:09"));
    LogCapture log;
    ASSERT_TRUE(service.saveJobs());

    auto onDisk = decodeJobsFile(readFile(path));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(vmNames(*onDisk->config.Jobs), "1:a,3:c,4:d");
    EXPECT_EQ((*onDisk->config.Jobs)[1].LastBackup, "2024-05-06 07:08:09");
    EXPECT_EQ(onDisk->config.config.BackupFolder, "/b");
    EXPECT_EQ(vmNames(service.jobs()), "1:a,3:c,4:d");  // memory holds what was written
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Jobs file changed since this process last read it - merging this "
                        "process's changes into it"),
              lines.end());

    // The console's next save, without a reload, keeps the stamp.
    console.setBackupFolder("/new");
    ASSERT_TRUE(console.saveJobs());
    onDisk = decodeJobsFile(readFile(path));
    EXPECT_EQ((*onDisk->config.Jobs)[1].LastBackup, "2024-05-06 07:08:09");
    EXPECT_EQ(onDisk->config.config.BackupFolder, "/new");
}

TEST_F(TwoProcesses, SameNewJobIDIsRenumberedInTheLaterSaver) {
    service.addJob(J(service.getNextJobID(), "first"));
    console.addJob(J(console.getNextJobID(), "second"));
    ASSERT_TRUE(service.saveJobs());
    EXPECT_TRUE(service.lastRenumbered().empty());
    LogCapture log;
    ASSERT_TRUE(console.saveJobs());
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(console.lastRenumbered(), (std::vector<P>{{"4", "5"}}));
    EXPECT_EQ(vmNames(console.jobs()), "1:a,2:b,3:c,4:first,5:second");
    auto lines = log.lines();
    EXPECT_NE(
        std::find(
            lines.begin(), lines.end(),
            "Job 4 renumbered to 5: another process added a different job with JobID 4 meanwhile"),
        lines.end());
    // The console's later save of an unrelated change clears the list.
    ASSERT_TRUE(console.saveJobs());
    EXPECT_TRUE(console.lastRenumbered().empty());
}

TEST_F(TwoProcesses, ReloadKeepsAnUnsavedStamp) {
    // A stamp whose save failed (or waits behind the reload) survives a
    // reload of a file another process changed.
    service.stampLastBackup("1", "stamp");
    console.addJob(J(console.getNextJobID(), "d"));
    ASSERT_TRUE(console.saveJobs());
    ASSERT_TRUE(service.loadJobs());
    EXPECT_EQ(vmNames(service.jobs()), "1:a,2:b,3:c,4:d");
    EXPECT_EQ(service.findJob("1")->LastBackup, "stamp");
    ASSERT_TRUE(service.saveJobs());
    JobStore check;
    check.setPaths(path, "/x");
    ASSERT_TRUE(check.loadJobs());
    EXPECT_EQ(check.findJob("1")->LastBackup, "stamp");
    EXPECT_EQ(check.jobs().size(), 4u);
}

TEST_F(TwoProcesses, DeletedFileIsWrittenFromMemory) {
    fs::remove(u8path(path));
    service.stampLastBackup("2", "s");
    ASSERT_TRUE(service.saveJobs());
    JobStore check;
    check.setPaths(path, "/x");
    ASSERT_TRUE(check.loadJobs());
    EXPECT_EQ(vmNames(check.jobs()), "1:a,2:b,3:c");
}

TEST_F(JobStoreTest, ThreadsStampingSavingAndReloadingLoseNothing) {
    constexpr int kJobs = 6, kRounds = 15;
    for (int i = 1; i <= kJobs; ++i) store.addJob(J(std::to_string(i), "vm" + std::to_string(i)));
    ASSERT_TRUE(store.saveJobs());
    std::atomic<bool> stop{false};
    std::thread monitor([&] {
        while (!stop) (void)store.loadJobs();
    });
    std::vector<std::thread> timers;
    for (int i = 1; i <= kJobs; ++i) {
        timers.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                store.stampLastBackup(std::to_string(i), "r" + std::to_string(r));
                (void)store.saveJobs();
            }
        });
    }
    for (auto& t : timers) t.join();
    stop = true;
    monitor.join();
    JobStore check;
    check.setPaths(path, "/x");
    ASSERT_TRUE(check.loadJobs());
    ASSERT_EQ(check.jobs().size(), static_cast<size_t>(kJobs));
    for (const auto& j : check.jobs())
        EXPECT_EQ(j.LastBackup, "r" + std::to_string(kRounds - 1)) << j.JobID;
}

TEST_F(JobStoreTest, LeftoverTempFilesAreRemovedBySave) {
    writeFile(path + ".tmp-99999-0", "half");
    writeFile(dir.file("other.tmp-1-1"), "not ours");
    ASSERT_TRUE(store.saveJobs());
    EXPECT_FALSE(fs::exists(u8path(path + ".tmp-99999-0")));
    EXPECT_TRUE(fs::exists(u8path(dir.file("other.tmp-1-1"))));
}

// ---- Other processes ------------------------------------------------------

const std::string kHelper = std::string(TOLM_TEST_HELPERS_DIR) + "/unit_test_helper";

// Starts the helper; with `stdoutFd` its standard output goes there.
pid_t spawnHelper(const std::vector<std::string>& args, int stdoutFd = -1) {
    std::vector<std::string> all{kHelper};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kHelper.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits up to `timeout` for a byte on `fd`; false on time-out or end of input.
bool readOneByte(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int n = 0;
    while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    char c = 0;
    return n == 1 && ::read(fd, &c, 1) == 1;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A complete version written by modeStoreSaveLoop: every job "vm-<JobID>",
// all with one LastBackup.
void expectCompleteVersion(const std::string& bytes) {
    auto c = decodeJobsFile(bytes);
    ASSERT_TRUE(c) << c.error().message << "\n" << bytes;
    ASSERT_FALSE(c->legacy);
    ASSERT_TRUE(c->config.Jobs);
    std::set<std::string> stamps;
    for (const auto& j : *c->config.Jobs) {
        EXPECT_EQ(j.VMName, "vm-" + j.JobID);
        stamps.insert(j.LastBackup);
    }
    EXPECT_LE(stamps.size(), 1u);
}

TEST_F(JobStoreTest, KilledWhileSavingLeavesACompleteFile) {
    // The helper reports its first complete save and from then on does
    // nothing but save, each save taking a few milliseconds (two flushes to
    // disk). Killing it at a random moment of the next few milliseconds after
    // that report lands inside a save, at a different step each time, however
    // slow the machine (sanitizers, load) makes the start-up.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delayUs(0, 5000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int kills = 0;
    for (; kills < 200 && std::chrono::steady_clock::now() < deadline; ++kills) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        pid_t pid = spawnHelper({"store-save-loop", path}, fds[1]);
        ::close(fds[1]);
        ASSERT_GT(pid, 0);
        const bool saved = readOneByte(fds[0], std::chrono::seconds(60));
        ::close(fds[0]);
        if (saved) std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        ::kill(pid, SIGKILL);
        int rc = waitExit(pid);
        ASSERT_TRUE(saved) << "the helper did not report its first save";
        ASSERT_EQ(rc, 128 + SIGKILL) << "the helper ended by itself (save failed?)";
        auto bytes = platform::readWholeFile(path);
        ASSERT_TRUE(bytes) << bytes.error().message;
        expectCompleteVersion(*bytes);
        if (HasFatalFailure() || HasFailure()) break;
    }
    EXPECT_GE(kills, 50);
    // The lock is free, and the next save cleans up temporary files of the
    // killed saves.
    ASSERT_TRUE(store.loadJobs());
    ASSERT_TRUE(store.saveJobs());
    for (const auto& e : fs::directory_iterator(dir.path())) {
        std::string name = pathString(e.path().filename());
        EXPECT_TRUE(name == "jobs.cfg" || name == "jobs.cfg.lock") << name;
    }
}

TEST_F(JobStoreTest, TwoProcessesChurningOneFileLoseNothing) {
    constexpr int kCount = 30;
    pid_t a = spawnHelper({"store-churn", path, "A", std::to_string(kCount)});
    pid_t b = spawnHelper({"store-churn", path, "B", std::to_string(kCount), "reload"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(waitExit(a), 0);
    EXPECT_EQ(waitExit(b), 0);

    auto c = decodeJobsFile(readFile(path));
    ASSERT_TRUE(c) << c.error().message;
    std::map<std::string, Job> byVM;
    std::set<std::string> ids;
    for (const auto& j : *c->config.Jobs) {
        EXPECT_TRUE(byVM.emplace(j.VMName, j).second) << "two jobs for " << j.VMName;
        EXPECT_TRUE(ids.insert(j.JobID).second) << "JobID " << j.JobID << " twice";
    }
    size_t expected = 0;
    for (std::string tag : {"A", "B"}) {
        for (int i = 0; i < kCount; ++i) {
            const std::string vm = tag + "-" + std::to_string(i);
            const bool removed = i % 3 == 0 && i + 2 < kCount;
            auto it = byVM.find(vm);
            if (removed) {
                EXPECT_EQ(it, byVM.end()) << vm << " came back";
                continue;
            }
            ++expected;
            ASSERT_NE(it, byVM.end()) << vm << " lost";
            EXPECT_EQ(it->second.LastBackup, tag + "-stamp-" + std::to_string(i)) << vm;
        }
    }
    EXPECT_EQ(byVM.size(), expected);
}

}  // namespace
}  // namespace tolm

namespace tolm {
namespace {

// The checksum settings survive a load and a save of the store unchanged.
TEST_F(JobStoreTest, VerifySettingsSurviveLoadAndSave) {
    JobsConfig c;
    c.config.BackupFolder = "/b";
    c.config.VerifyBackups = true;
    Job j = J("1", "a");
    j.VerifyBackups = false;
    c.Jobs = std::vector<Job>{j};
    const std::string text = encodeJobsFile(c);
    writeFile(path, text);
    ASSERT_TRUE(store.loadJobs());
    EXPECT_EQ(store.state().verifyBackups, true);
    EXPECT_EQ(store.findJob("1")->VerifyBackups, false);
    ASSERT_TRUE(store.saveJobs());
    EXPECT_EQ(readFile(path), text);
}

}  // namespace
}  // namespace tolm
