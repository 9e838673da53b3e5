#include "app/commands.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "app/usage.h"
#include "backup/backup_engine.h"
#include "backup/backup_mode.h"
#include "backup/backup_run.h"
#include "backup/backup_verify.h"
#include "backup/vm_commands.h"
#include "backup/vm_restore.h"
#include "console/catch_up_setting.h"
#include "console/job_commands.h"
#include "console/job_listing.h"
#include "console/job_mode.h"
#include "console/keep_setting.h"
#include "console/monitoring_settings.h"
#include "console/progress_line.h"
#include "folder/folder_browser.h"
#include "platform/console.h"
#include "schedule/metrics_file.h"
#include "schedule/next_run.h"
#include "schedule/timer_selftest.h"
#include "service/service_control.h"
#include "util/log.h"

namespace tolm::app {

namespace {

// Exit statuses. The dialogues (-add, -edit, -rm, -bf) end with status 1
// only when their change could not be saved: a job not found, or a change
// the user declined, is not a failure there. The settings added after them
// (-keep, -mode, -catchup, -job) end with status 1 whenever they did not do
// what was asked: a value they do not take, a job that does not exist, a
// change not saved. A command line that lacks what a command needs ends
// with status 2, as one the parser rejects.
int dialogueStatus(ChangeOutcome outcome) {
    return outcome == ChangeOutcome::NotSaved ? 1 : 0;
}

int settingStatus(ChangeOutcome outcome) {
    return outcome == ChangeOutcome::Saved ? 0 : 1;
}

int serviceCommand(Invocation& in) {
    return handleServiceCommand(in.value);
}

// On a terminal the run's progress is shown on one line, redrawn in place;
// written elsewhere the output stays exactly the result lines. Status 1
// when the backup failed.
int backupNow(Invocation& in) {
    BackupEngine engine = defaultBackupEngine();
    std::optional<ConsoleProgressLine> line;
    if (platform::stdoutIsTerminal()) {
        line.emplace(std::cout, true, platform::terminalColumns());
        engine.observer = &*line;
    }
    Status r = startBackup(engine, in.value);
    // The metrics file, when the jobs file names one, shows this run.
    const SystemTime now = std::chrono::system_clock::now();
    (void)MetricsWriter(version).write(engine.store, now, now);
    if (r) return 0;
    TOLM_LOG("Error during backup: {}\n", r.error().message);
    std::cout << "Backup failed: " << r.error().message << "\n";
    std::cout.flush();
    return 1;
}

int listJobs(Invocation& in) {
    listLoadedBackups(*in.console);
    return 0;
}

std::optional<int> checkJson(const Options& flags) {
    if (flags.has("lb")) return std::nullopt;
    std::cerr << "-json needs -lb: tolm -lb -json\n";
    return 2;
}

// Status 1 when the jobs file cannot be read.
int listJobsJson(Invocation& in) {
    const auto nextRun = [](const Job& job, SystemTime now) -> std::optional<SystemTime> {
        const auto span = calculateNextScheduleDuration(job, now);
        if (span <= std::chrono::nanoseconds::zero()) return std::nullopt;
        return now + std::chrono::duration_cast<SystemTime::duration>(span);
    };
    return listLoadedBackupsJson(*in.console, nextRun) ? 0 : 1;
}

int listHostVMs(Invocation&) {
    listVMs();
    return 0;
}

int addJob(Invocation& in) {
    return dialogueStatus(addVM(*in.console, in.value));
}

int removeJob(Invocation& in) {
    return dialogueStatus(rmVM(*in.console, in.value));
}

int changeJob(Invocation& in) {
    return dialogueStatus(editJob(*in.console, in.value));
}

int chooseBackupFolder(Invocation& in) {
    return dialogueStatus(browseAndSetBackupFolder(*in.console));
}

int timerTest(Invocation&) {
    testTimerSystem(std::cout);
    return 0;
}

int showUsage(Invocation&) {
    help(std::cout);
    return 0;
}

int showVersion(Invocation&) {
    std::cout << versionBanner();
    return 0;
}

int keepBackups(Invocation& in) {
    return settingStatus(setKeepBackups(*in.console, in.value, in.flags.text("job")));
}

std::optional<int> checkMode(const Options& flags) {
    const std::string mode = flags.text("mode");
    if (Result<BackupMode> m = parseBackupMode(mode); !m) {
        std::cerr << "Unknown backup mode: " << mode << " (offline, live, saved or checkpoint)\n";
        return 1;
    }
    if (!flags.has("job")) {
        std::cerr
            << "-mode needs the job: tolm -mode <offline|live|saved|checkpoint> -job <jobID>\n";
        return 2;
    }
    return std::nullopt;
}

int backupMode(Invocation& in) {
    return settingStatus(setBackupMode(*in.console, in.flags.text("job"), in.value));
}

int catchUp(Invocation& in) {
    return settingStatus(setCatchUpMissed(*in.console, in.value));
}

int metricsFile(Invocation& in) {
    return settingStatus(setMetricsFile(*in.console, in.value));
}

int staleAfter(Invocation& in) {
    return settingStatus(setStaleAfterHours(*in.console, in.value));
}

int showOneJob(Invocation& in) {
    return showJob(*in.console, in.value) ? 0 : 1;
}

// -verify and -restore: not restorable, no such job or backup, a restore
// refused or failed are status 1, as for the settings.
int verifyNow(Invocation& in) {
    return verifyBackup(defaultBackupEngine(), in.value, in.flags.text("from"));
}

int restoreNow(Invocation& in) {
    BackupEngine engine = defaultBackupEngine();
    engine.events = in.events;
    RestoreRequest request{in.value, in.flags.text("from"), in.flags.text("as"),
                           in.flags.text("to"), in.flags.on("dry-run")};
    return restoreBackup(engine, request);
}

FlagDef text(std::string name, std::string help) {
    return {std::move(name), FlagKind::Text, std::move(help)};
}

FlagDef flagSwitch(std::string name, std::string help) {
    return {std::move(name), FlagKind::Switch, std::move(help)};
}

// -from names the backup of -verify and -restore.
FlagDef fromFlag() {
    return {"from", FlagKind::Text, "The export folder that -verify or -restore uses"};
}

// -job is a command of its own and names the job of -keep and -mode.
FlagDef jobFlag() {
    return text("job", "The JobID that -keep or -mode applies to");
}

std::vector<Command> makeCommands() {
    // clang-format off
    return {
        {.flag = text("s", "Service command: install, uninstall, start, stop"),
         .usage = {{"-s <command>", "Control the service (install, uninstall, start, stop, restart, status)"}},
         .needs = kNeedsNothing,
         .run = serviceCommand},
        {.flag = text("start", "Start backup for VM"),
         .usage = {{"-start <vm>", "Start backup for VM (e.g., tolm -start VM1)"}},
         .needs = kPaths | kJobs | kPowerShell,
         .run = backupNow},
        // Before -lb's row, so that it is the row chosen for -lb -json.
        {.flag = flagSwitch("json", "With -lb: list the backup jobs as one JSON document"),
         .usage = {{"-lb -json", "List all backup jobs as JSON, for scripts (e.g., tolm -lb -json)"}},
         .needs = kPaths | kJobs | kConsole,
         .check = checkJson,
         .run = listJobsJson},
        {.flag = flagSwitch("lb", "List backup jobs"),
         .usage = {{"-lb", "List all backup jobs (e.g., tolm -lb)"}},
         .needs = kPaths | kJobs | kConsole,
         .run = listJobs},
        {.flag = flagSwitch("lvm", "List VMs on host"),
         .usage = {{"-lvm", "List all VMs on host (e.g., tolm -lvm)"}},
         .needs = kPaths | kJobs | kPowerShell,
         .run = listHostVMs},
        {.flag = text("add", "Add VM to backup"),
         .usage = {{"-add <vm>", "Add VM to backup list (e.g., tolm -add VM1)"}},
         .needs = kPaths | kJobs | kPowerShell | kConsole,
         .run = addJob},
        {.flag = text("rm", "Remove VM from backup"),
         .usage = {{"-rm <jobID>", "Remove job from list (e.g., tolm -rm 1)"}},
         .needs = kPaths | kJobs | kConsole,
         .run = removeJob},
        {.flag = text("edit", "Edit a backup job by specifying its JobID"),
         .usage = {{"-edit <jobID>", "Edit backup schedule for a job (e.g., tolm -edit 1)"}},
         .needs = kPaths | kPathsShown | kJobs | kConsole,
         .run = changeJob},
        {.flag = flagSwitch("bf", "Interactive backup folder browser"),
         .usage = {{"-bf", "Interactive backup folder browser (e.g., tolm -bf)"}},
         .needs = kPaths | kPathsShown | kJobs | kConsole,
         .run = chooseBackupFolder},
        {.flag = flagSwitch("test", "Test timer functionality with short intervals"),
         .usage = {{"-test", "Test timer functionality with short intervals (e.g., tolm -test)"}},
         .needs = kPaths | kJobs,
         .run = timerTest},
        {.flag = flagSwitch("help", "Show help"),
         .usage = {{"-help", "Show this help (e.g., tolm -help)"}},
         .needs = kPaths | kPathsShown,
         .run = showUsage},
        {.flag = flagSwitch("version", "Show version"),
         .usage = {{"-version", "Show version info (e.g., tolm -version)"}},
         .needs = kPaths,
         .run = showVersion},
        {.flag = text("keep", "Complete backups to keep per VM (0 = all); with -job, for that job only"),
         .options = {jobFlag()},
         .usage = {{"-keep <N>", "Keep N complete backups of each VM, 0 keeps all (e.g., tolm -keep 7)"},
                   {"-keep <N> -job <id>", "Keep N complete backups of this job's VM (e.g., tolm -keep 3 -job 1)"}},
         .needs = kPaths | kJobs | kConsole,
         .run = keepBackups},
        {.flag = text("mode", "Backup mode of the job given with -job: offline, live, saved or checkpoint"),
         .options = {jobFlag()},
         .usage = {{"-mode <m> -job <id>", "Set a job's backup mode: offline, live, saved or checkpoint (e.g., tolm -mode live -job 1)"}},
         .needs = kPaths | kJobs | kConsole,
         .check = checkMode,
         .run = backupMode},
        {.flag = text("catchup", "Run backups missed while the service was down: on or off"),
         .usage = {{"-catchup on|off", "Run backups missed while the service was down (e.g., tolm -catchup on)"}},
         .needs = kPaths | kJobs | kConsole,
         .run = catchUp},
        {.flag = jobFlag(),
         .usage = {{"-job <jobID>", "Show one job, with its backup mode (e.g., tolm -job 1)"}},
         .needs = kPaths | kJobs | kConsole,
         .run = showOneJob},
        {.flag = text("metrics", "Metrics file for monitoring (Prometheus text format), or off"),
         .usage = {{"-metrics <file>|off", "Write a metrics file for monitoring (e.g., tolm -metrics C:\\metrics\\tolm.prom)"}},
         .needs = kPaths | kJobs | kConsole,
         .run = metricsFile},
        {.flag = text("staleafter", "Hours after a job's interval before its backup counts as too old"),
         .usage = {{"-staleafter <hours>", "Grace before a backup counts as too old (e.g., tolm -staleafter 12)"}},
         .needs = kPaths | kJobs | kConsole,
         .run = staleAfter},
        {.flag = text("verify", "Verify a job's newest complete backup (or the one given with -from)"),
         .options = {fromFlag()},
         .usage = {{"-verify <jobID>", "Check that the job's newest backup can be restored on this host (e.g., tolm -verify 1)"}},
         .needs = kPaths | kJobs | kPowerShell,
         .run = verifyNow},
        {.flag = text("restore", "Restore a job's VM from its newest complete backup (or the one given with -from) as a new VM"),
         .options = {fromFlag(),
                     text("as", "The name of the VM that -restore creates (default: the job's VM name)"),
                     text("to", "The folder that -restore copies the VM's files into"),
                     flagSwitch("dry-run", "With -restore: print the plan and change nothing")},
         .usage = {{"-restore <jobID>", "Restore the job's VM from its newest backup as a new VM, left off (e.g., tolm -restore 1 -as VM1-restored)"},
                   {"-from <folder>", "With -verify or -restore: the backup to use (e.g., tolm -verify 1 -from D:\\Backup\\VM1_20250802_140509)"},
                   {"-as <name>", "With -restore: the restored VM's name, default the job's VM name (e.g., tolm -restore 1 -as VM1-restored)"},
                   {"-to <folder>", "With -restore: the folder for its files, default one below the host's default folders (e.g., tolm -restore 1 -to D:\\Restored\\VM1)"},
                   {"-dry-run", "With -restore: print the plan and Compare-VM's report, change nothing (e.g., tolm -restore 1 -dry-run)"}},
         .needs = kPaths | kJobs | kPowerShell | kEvents,
         .run = restoreNow},
    };
    // clang-format on
}

// The order of the -h flag list and of the usage text, which differ from the
// order the flags are tried in and from each other. Commands and flags not
// named here follow them, in the table's order.
constexpr std::string_view kFlagListOrder[] = {
    "start", "lb",   "lvm", "add",  "rm",  "help", "version", "s",
    "edit",  "test", "bf",  "keep", "job", "mode", "catchup",
};
constexpr std::string_view kUsageOrder[] = {
    "start", "lb",   "lvm",     "add",  "edit", "rm",  "test",    "s",
    "bf",    "help", "version", "keep", "mode", "job", "catchup",
};

// The rows in the order `names` gives, then the rest in table order.
std::vector<const Command*> listedOrder(std::span<const Command> table,
                                        std::span<const std::string_view> names) {
    std::vector<const Command*> out;
    for (std::string_view name : names)
        for (const Command& c : table)
            if (c.flag.name == name) out.push_back(&c);
    for (const Command& c : table)
        if (std::find(out.begin(), out.end(), &c) == out.end()) out.push_back(&c);
    return out;
}

}  // namespace

std::span<const Command> commands() {
    static const std::vector<Command> table = makeCommands();
    return table;
}

const Command* chooseCommand(const Options& flags, std::span<const Command> table) {
    for (const Command& c : table)
        if (flags.has(c.flag.name)) return &c;
    return nullptr;
}

std::vector<FlagDef> commandFlags(std::span<const Command> table) {
    std::vector<FlagDef> all;
    for (const Command& c : table) {
        all.push_back(c.flag);
        all.insert(all.end(), c.options.begin(), c.options.end());
    }
    std::vector<FlagDef> out;
    auto listed = [&](std::string_view name) {
        return std::any_of(out.begin(), out.end(),
                           [&](const FlagDef& d) { return d.name == name; });
    };
    for (std::string_view name : kFlagListOrder)
        for (const FlagDef& d : all)
            if (d.name == name && !listed(name)) out.push_back(d);
    for (const FlagDef& d : all)
        if (!listed(d.name)) out.push_back(d);
    return out;
}

std::string usageLine(const UsageLine& line) {
    return fmt::format("  {:<20} {}\n", line.syntax, line.text);
}

std::string commandUsage(std::span<const Command> table) {
    std::string out = "Usage: tolm [options]\nOptions:\n";
    for (const Command* c : listedOrder(table, kUsageOrder))
        for (const UsageLine& line : c->usage) out += usageLine(line);
    return out;
}

}  // namespace tolm::app
