// The command line of the real tolm binary: flag order, usage and version
// texts, exit statuses, the log file's lines and its rotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

using namespace tolm::test;

namespace {

// clang-format off
const std::string kUsage =
    "Usage: tolm [options]\n"
    "Options:\n"
    "  -start <vm>          Start backup for VM (e.g., tolm -start VM1)\n"
    "  -lb                  List all backup jobs (e.g., tolm -lb)\n"
    "  -lvm                 List all VMs on host (e.g., tolm -lvm)\n"
    "  -add <vm>            Add VM to backup list (e.g., tolm -add VM1)\n"
    "  -edit <jobID>        Edit backup schedule for a job (e.g., tolm -edit 1)\n"
    "  -rm <jobID>          Remove job from list (e.g., tolm -rm 1)\n"
    "  -test                Test timer functionality with short intervals (e.g., tolm -test)\n"
    "  -s <command>         Control the service (install, uninstall, start, stop, restart, status)\n"
    "  -bf                  Interactive backup folder browser (e.g., tolm -bf)\n"
    "  -help                Show this help (e.g., tolm -help)\n"
    "  -version             Show version info (e.g., tolm -version)\n"
    "  -keep <N>            Keep N complete backups of each VM, 0 keeps all (e.g., tolm -keep 7)\n"
    "  -keep <N> -job <id>  Keep N complete backups of this job's VM (e.g., tolm -keep 3 -job 1)\n"
    "  -mode <m> -job <id>  Set a job's backup mode: offline, live, saved or checkpoint (e.g., tolm -mode live -job 1)\n"
    "  -job <jobID>         Show one job, with its backup mode (e.g., tolm -job 1)\n"
    "  -catchup on|off      Run backups missed while the service was down (e.g., tolm -catchup on)\n"
    "  -lb -json            List all backup jobs as JSON, for scripts (e.g., tolm -lb -json)\n"
    "  -metrics <file>|off  Write a metrics file for monitoring (e.g., tolm -metrics C:\\metrics\\tolm.prom)\n"
    "  -staleafter <hours>  Grace before a backup counts as too old (e.g., tolm -staleafter 12)\n"
    "  -verify <jobID>      Check that the job's newest backup can be restored on this host (e.g., tolm -verify 1)\n"
    "  -restore <jobID>     Restore the job's VM from its newest backup as a new VM, left off (e.g., tolm -restore 1 -as VM1-restored)\n"
    "  -from <folder>       With -verify or -restore: the backup to use (e.g., tolm -verify 1 -from D:\\Backup\\VM1_20250802_140509)\n"
    "  -as <name>           With -restore: the restored VM's name, default the job's VM name (e.g., tolm -restore 1 -as VM1-restored)\n"
    "  -to <folder>         With -restore: the folder for its files, default one below the host's default folders (e.g., tolm -restore 1 -to D:\\Restored\\VM1)\n"
    "  -dry-run             With -restore: print the plan and Compare-VM's report, change nothing (e.g., tolm -restore 1 -dry-run)\n";
// clang-format on

const std::string kProbe = "Get-VM | Select-Object -ExpandProperty Name";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

std::string show(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += "[" + a + "]";
    return s;
}

class Entry : public ::testing::Test {
  protected:
    Sandbox sb;
};

}  // namespace

// -help, and every command line that selects no operation, print the usage
// text byte for byte on standard output and the four path lines on standard
// error; none of them opens the log.
TEST_F(Entry, UsageTextForHelpAndWhenNothingIsSelected) {
    const std::vector<std::vector<std::string>> cases = {
        {"-help"}, {"--help"},     {"-help=true"}, {"-start="},   {"-start", ""}, {"-add="},
        {"-s="},   {"VM1", "-lb"}, {"-", "-lb"},   {"--", "-lb"}, {"-lb=false"},
    };
    const std::string dir = sb.dir().string();
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const auto& args : cases) {
        RunResult r = sb.run(args);
        EXPECT_EQ(r.status, 0) << show(args);
        EXPECT_EQ(r.out, kUsage) << show(args);
        auto err = lines(r.err);
        ASSERT_EQ(err.size(), 4u) << show(args) << r.err;
        const std::string want[] = {
            "Initialized paths - Exec dir: " + dir,
            "  - Jobs file: " + dir + "/jobs.cfg",
            "  - Log file: " + dir + "/logs/tolm.log",
            "  - Default backup folder: " + dir + "/backup/hyperv",
        };
        for (size_t i = 0; i < 4; ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(err[i], m, stamp)) << err[i];
            EXPECT_EQ(err[i].substr(m.length()), want[i]) << show(args);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(sb.dir() / "logs"));
    EXPECT_FALSE(std::filesystem::exists(sb.jobsFile()));
}

TEST_F(Entry, VersionBannerWithOneOrTwoDashes) {
    for (const char* flag : {"-version", "--version"}) {
        RunResult r = sb.run({flag});
        EXPECT_EQ(r.status, 0);
        auto out = lines(r.out);
        ASSERT_EQ(out.size(), 3u) << r.out;
        EXPECT_EQ(out[0], "Tolmarin v1.0.0");
        EXPECT_FALSE(out[1].empty());
        EXPECT_EQ(out[2], "Released: 2.8.2025");
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_EQ(r.err, "") << flag;
    }
    EXPECT_FALSE(std::filesystem::exists(sb.dir() / "logs"));
}

// A rejected command line ends with status 2 and the parser's list on
// standard error; -h shows the list and ends with status 0.
TEST_F(Entry, ParserExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"-x"}, 2}, {{"-lb", "-x"}, 2}, {{"-start"}, 2},
        {{"-s"}, 2}, {{"-lb=yes"}, 2},   {{"---version"}, 2},
        {{"-h"}, 0}, {{"--h"}, 0},       {{"-version", "-h"}, 0},
    };
    for (const Case& c : cases) {
        RunResult r = sb.run(c.args);
        EXPECT_EQ(r.status, c.status) << show(c.args);
        EXPECT_EQ(r.out, "") << show(c.args);
        EXPECT_NE(r.err.find("-start"), std::string::npos) << show(c.args) << r.err;
        EXPECT_NE(r.err.find("Interactive backup folder browser"), std::string::npos)
            << show(c.args);
        EXPECT_EQ(r.err.find("Usage: tolm [options]"), std::string::npos) << show(c.args);
    }
    EXPECT_FALSE(std::filesystem::exists(sb.dir() / "logs"));
    EXPECT_TRUE(sb.host().scripts().empty());
}

// The settings' commands end with status 1 whenever they did not do what
// was asked, with the jobs file untouched; a command without the option it
// needs is a rejected command line.
TEST_F(Entry, SettingsExitStatuses) {
    writeFile(sb.jobsFile(),
              R"({"jobs":[{"job_id":"1","vm_name":"VM1","schedule":"daily","time":"02:00",)"
              R"("day":"","date":"","last_backup":"Never","enabled":true}],)"
              R"("config":{"backupFolder":"backup/hyperv"}})");
    const std::string before = readFile(sb.jobsFile());
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case notDone[] = {
        {{"-keep", "x"}, 1},
        {{"-keep", "3", "-job", "9"}, 1},
        {{"-mode", "fast", "-job", "1"}, 1},
        {{"-mode", "saved", "-job", "9"}, 1},
        {{"-catchup", "maybe"}, 1},
        {{"-job", "9"}, 1},
        {{"-mode", "saved"}, 2},
    };
    for (const Case& c : notDone) {
        RunResult r = sb.run(c.args);
        EXPECT_EQ(r.status, c.status) << show(c.args) << r.out << r.err;
        EXPECT_EQ(readFile(sb.jobsFile()), before) << show(c.args);
    }
    for (const std::vector<std::string>& done :
         std::vector<std::vector<std::string>>{{"-keep", "3", "-job", "1"},
                                               {"-mode", "saved", "-job", "1"},
                                               {"-catchup", "on"},
                                               {"-job", "1"}}) {
        RunResult r = sb.run(done);
        EXPECT_EQ(r.status, 0) << show(done) << r.out << r.err;
    }
}

// -start comes first in the order: the listing never runs.
TEST_F(Entry, StartComesBeforeListing) {
    RunResult r = sb.run({"-lb", "-start", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Backup failed: job not found with JobID: 3\n");
    EXPECT_EQ(sb.host().scripts(), std::vector<std::string>{kProbe});
}

// -s runs before anything else: no paths, no log, no jobs file.
TEST_F(Entry, ServiceCommandRunsAloneAndFirst) {
    RunResult r = sb.run({"-s", "status", "-lb"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Failed to get service status: the service is not installed\n");
    EXPECT_FALSE(std::filesystem::exists(sb.dir() / "logs"));
    EXPECT_TRUE(sb.host().scripts().empty());

    r = sb.run({"-s", "STATUS", "-start", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Invalid service command: STATUS\nValid commands are: install, uninstall, start, "
              "stop, restart, status\n");
    EXPECT_FALSE(std::filesystem::exists(sb.dir() / "logs"));
}

// Log lines in the file: "YYYY/MM/DD HH:MM:SS tolm:<line>: message".
TEST_F(Entry, LogFileLines) {
    RunResult r = sb.run({"-start", "7"});
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Backup failed: job not found with JobID: 7\n");
    EXPECT_EQ(r.err, "");
    std::string log = readFile(sb.logFile());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    const std::regex head(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tolm:\d+: )");
    // Messages may span lines; every line that starts an entry has the prefix.
    EXPECT_TRUE(std::regex_search(log, head)) << log;
    bool sawNotFound = false, sawError = false;
    for (const auto& line : lines(log)) {
        std::smatch m;
        if (!std::regex_search(line, m, head)) continue;
        std::string msg = line.substr(m.length());
        sawNotFound |= msg == "job not found with JobID: 7";
        sawError |= msg == "Error during backup: job not found with JobID: 7";
    }
    EXPECT_TRUE(sawNotFound) << log;
    EXPECT_TRUE(sawError) << log;
    EXPECT_EQ(lines(log).size(), static_cast<size_t>(std::count(log.begin(), log.end(), '\n')));

    // A second run appends.
    sb.run({"-start", "7"});
    EXPECT_EQ(readFile(sb.logFile()).substr(0, log.size()), log);
}

// A log larger than 10485760 bytes is moved to tolm.log.old (replacing an
// older one) when a console operation opens the log, and a running process
// moves it aside as soon as one of its lines takes it past that size.
TEST_F(Entry, LogRotation) {
    const auto old = sb.logFile().string() + ".old";
    const std::string atLimit(10485760, 'a');
    writeFile(sb.logFile(), atLimit);
    ASSERT_EQ(sb.run({"-start", "7"}).status, 1);
    // Not rotated at the open; the first line passes the limit and ends the
    // file, and the later lines go to a new one.
    ASSERT_TRUE(std::filesystem::exists(old));
    std::string rotated = readFile(old);
    ASSERT_GT(rotated.size(), atLimit.size());
    EXPECT_EQ(rotated.compare(0, atLimit.size(), atLimit), 0);
    EXPECT_EQ(lines(rotated.substr(atLimit.size())).size(), 1u) << rotated.substr(atLimit.size());
    std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find("Error during backup: job not found with JobID: 7"), std::string::npos);
    EXPECT_EQ(log.find("aaaa"), std::string::npos);

    std::string over(10485761, 'b');
    writeFile(sb.logFile(), over);
    writeFile(old, "an older rotation\n");
    ASSERT_EQ(sb.run({"-start", "7"}).status, 1);
    EXPECT_EQ(std::filesystem::file_size(old), over.size());
    EXPECT_EQ(readFile(old), over);
    log = readFile(sb.logFile());
    EXPECT_LT(log.size(), 4096u);
    EXPECT_NE(log.find("Error during backup: job not found with JobID: 7"), std::string::npos);
}

TEST_F(Entry, LogFileThatCannotBeOpenedEndsWithStatusOne) {
    writeFile(sb.dir() / "logs", "a file where the log folder belongs");
    RunResult r = sb.run({"-start", "7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Error opening log file: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("Backup failed"), std::string::npos);
    EXPECT_TRUE(sb.host().scripts().empty());
}

// The VM listing runs the list script twice: once as the probe, once to list.
TEST_F(Entry, ListVMs) {
    sb.host().write(
        {{"vms",
          {{{"name", "VM1"}, {"state", "Running"}}, {{"name", "Web 02"}, {"state", "Off"}}}}});
    RunResult r = sb.run({"-lvm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(unixLines(r.out), "Available VMs on host:\nVM1\nWeb 02\n\n");
    EXPECT_EQ(sb.host().scripts(), (std::vector<std::string>{kProbe, kProbe}));
    EXPECT_NE(readFile(sb.logFile()).find("PowerShell command validated successfully: " + kProbe),
              std::string::npos);
}

TEST_F(Entry, ListVMsOfAnEmptyHost) {
    RunResult r = sb.run({"-lvm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Available VMs on host:\n\n");
}

// Without powershell on the search path the probe fails: its message on
// standard output, status 1, and the operation never runs.
TEST_F(Entry, ProbeFailsWithoutPowerShell) {
    writeFile(
        sb.jobsFile(),
        R"({"config": {"backupFolder": "b"}, "jobs": [{"job_id": "1", "vm_name": "VM1", "enabled": true}]})");
    const std::string jobs = readFile(sb.jobsFile());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-lvm"}, {"-start", "1"}, {"-add", "VM1"}}) {
        RunResult r = sb.run(args, "", /*withSim=*/false);
        EXPECT_EQ(r.status, 1) << show(args);
        const std::string head = "PowerShell command validation failed: " + kProbe + "\nError: ";
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        const std::string tail =
            "\nOutput: \nPlease ensure PowerShell is installed and the required commands are "
            "available.\n";
        ASSERT_GE(r.out.size(), head.size() + tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
        EXPECT_GT(r.out.size(), head.size() + tail.size())
            << "the error's text is missing: " << r.out;
        EXPECT_EQ(r.out.find("Available VMs"), std::string::npos);
        EXPECT_EQ(r.out.find("Backup"), std::string::npos);
        EXPECT_NE(
            readFile(sb.logFile()).find("PowerShell command failed during validation: " + kProbe),
            std::string::npos);
    }
    EXPECT_EQ(readFile(sb.jobsFile()), jobs);
    EXPECT_TRUE(sb.host().scripts().empty());
}
