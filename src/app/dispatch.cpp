#include "app/dispatch.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "app/flags.h"
#include "app/log_init.h"
#include "app/paths.h"
#include "app/usage.h"
#include "backup/backup_engine.h"
#include "backup/backup_mode.h"
#include "backup/backup_run.h"
#include "backup/vm_commands.h"
#include "base/cancel.h"
#include "base/events.h"
#include "console/catch_up_setting.h"
#include "console/console_context.h"
#include "console/job_commands.h"
#include "console/job_listing.h"
#include "console/job_mode.h"
#include "console/keep_setting.h"
#include "console/progress_line.h"
#include "folder/folder_browser.h"
#include "platform/console.h"
#include "platform/service_host.h"
#include "schedule/timer_selftest.h"
#include "service/program.h"
#include "service/service_control.h"
#include "store/job_store.h"
#include "util/exit.h"
#include "util/log.h"

namespace tolm::app {

namespace {

// The service's events go to the system log of the host that runs it, once
// the service's start-up has opened it; before that (and in console
// operations) they are dropped. An event the system refuses is noted in the
// log.
class HostEvents final : public EventSink {
  public:
    // Opens the attached host's system log.
    Status open() {
        platform::ServiceHost* host = host_.load();
        if (host == nullptr) return fail("no service host");
        return host->openSystemLogger();
    }
    void report(EventType type, int id, const std::string& text) override {
        platform::ServiceHost* host = host_.load();
        if (host == nullptr) return;
        if (Status st = host->reportEvent(type, id, text); !st)
            TOLM_LOG("Could not write to the event log (event ID {}): {}\n", id, st.error());
    }
    void attach(platform::ServiceHost* host) { host_.store(host); }

  private:
    std::atomic<platform::ServiceHost*> host_{nullptr};
};

HostEvents& hostEvents() {
    static auto* events = new HostEvents();
    return *events;
}

// The service's program: its start-up task computes the paths quietly, opens
// the log, runs the PowerShell check and loads the jobs file. Its backups
// end early when the service stops, and report to the event log.
ProgramOptions serviceProgramOptions() {
    ProgramOptions o;
    o.openSystemLog = [] { return hostEvents().open(); };
    o.prepare = [] {
        initializePathsWithLogging(false);
        return useLogFile(logFile());
    };
    o.probe = [] { return validatePowerShellCommands(); };
    o.startBackup = [](JobStore& store, const std::string& jobID, const CancelToken& cancel) {
        BackupEngine engine = defaultBackupEngine(store);
        engine.cancel = &cancel;
        engine.events = &hostEvents();
        engine.logFile = logFile();
        return startBackup(engine, jobID);
    };
    o.events = &hostEvents();
    o.logFile = [] { return logFile(); };
    return o;
}

// The console dialogues read typed answers from the console and end with the
// service notice.
ConsoleContext consoleContext() {
    ConsoleContext ctx;
    ctx.notifyServiceUpdate = [](const std::string& action) { notifyServiceUpdate(action); };
    return ctx;
}

// A change that did not reach the jobs file ends the process with status 1,
// so that scripts and Task Scheduler see the failure.
int exitStatusOf(ChangeOutcome outcome) {
    return outcome == ChangeOutcome::NotSaved ? 1 : 0;
}

class Dispatcher {
  public:
    Dispatcher(Options o, platform::ServiceHost& host) : opts_(std::move(o)), host_(host) {}

    int run(bool noArguments);

  private:
    // Opens the log and loads the jobs file, once per run.
    void loadOnce();
    // The preparation of -edit and -bf.
    void verboseLoad();
    // Ends the process with status 1 when PowerShell does not answer.
    void checkPowerShell();
    void serviceMode();
    // Status 1 when the backup failed.
    int backupNow();

    Options opts_;
    platform::ServiceHost& host_;
    bool jobsLoaded_ = false;
};

void Dispatcher::loadOnce() {
    if (jobsLoaded_) return;
    logInit();
    if (!jobStore().loadJobs()) TOLM_LOG("Failed to load jobs and configuration. Using defaults.");
    jobsLoaded_ = true;
}

void Dispatcher::verboseLoad() {
    initializePathsWithLogging(true);
    logInit();
    if (!jobStore().loadJobs()) TOLM_LOG("Failed to load jobs and configuration. Using defaults.");
}

void Dispatcher::checkPowerShell() {
    if (!validatePowerShellCommands()) exitProcess(1);
}

void Dispatcher::serviceMode() {
    // The start-up opens the host's system log; when it cannot, the start
    // fails with its own exit code.
    hostEvents().attach(&host_);
    Result<int> r = host_.run();
    if (!r) TOLM_FATAL("{}", r.error().message);
    // The service has stopped (or its start-up failed, with its exit code).
    // A backup that did not end within the stop's bound may still be running
    // on its own task: end the process here, before anything it uses is torn
    // down.
    exitProcess(*r);
}

int Dispatcher::backupNow() {
    // On a terminal the run's progress is shown on one line, redrawn in
    // place; written elsewhere the output stays exactly the result lines.
    BackupEngine engine = defaultBackupEngine();
    std::optional<ConsoleProgressLine> line;
    if (platform::stdoutIsTerminal()) {
        line.emplace(std::cout, true, platform::terminalColumns());
        engine.observer = &*line;
    }
    Status r = startBackup(engine, opts_.start);
    if (r) return 0;
    TOLM_LOG("Error during backup: {}\n", r.error().message);
    std::cout << "Backup failed: " << r.error().message << "\n";
    std::cout.flush();
    return 1;
}

int Dispatcher::run(bool noArguments) {
    if (!opts_.sFlag.empty()) return handleServiceCommand(opts_.sFlag);

    initializePaths();

    if (noArguments) {
        serviceMode();
        return 0;
    }

    if (!opts_.start.empty()) {
        loadOnce();
        checkPowerShell();
        return backupNow();
    } else if (opts_.lb) {
        loadOnce();
        ConsoleContext ctx = consoleContext();
        listLoadedBackups(ctx);
    } else if (opts_.lvm) {
        loadOnce();
        checkPowerShell();
        listVMs();
    } else if (!opts_.add.empty()) {
        loadOnce();
        checkPowerShell();
        ConsoleContext ctx = consoleContext();
        return exitStatusOf(addVM(ctx, opts_.add));
    } else if (!opts_.rm.empty()) {
        loadOnce();
        ConsoleContext ctx = consoleContext();
        return exitStatusOf(rmVM(ctx, opts_.rm));
    } else if (!opts_.edit.empty()) {
        verboseLoad();
        ConsoleContext ctx = consoleContext();
        return exitStatusOf(editJob(ctx, opts_.edit));
    } else if (opts_.bf) {
        verboseLoad();
        ConsoleContext ctx = consoleContext();
        return exitStatusOf(browseAndSetBackupFolder(ctx));
    } else if (opts_.test) {
        loadOnce();
        testTimerSystem(std::cout);
    } else if (opts_.helph) {
        initializePathsWithLogging(true);
        help(std::cout);
    } else if (opts_.ver) {
        std::cout << versionBanner();
    } else if (!opts_.keep.empty()) {
        loadOnce();
        ConsoleContext ctx = consoleContext();
        return exitStatusOf(setKeepBackups(ctx, opts_.keep, opts_.job));
    } else if (!opts_.mode.empty()) {
        if (Result<BackupMode> mode = parseBackupMode(opts_.mode); !mode) {
            std::cerr << "Unknown backup mode: " << opts_.mode << " (offline, live or saved)\n";
            return 2;
        }
        if (opts_.job.empty()) {
            std::cerr << "-mode needs the job: tolm -mode <offline|live|saved> -job <jobID>\n";
            return 2;
        }
        loadOnce();
        ConsoleContext ctx = consoleContext();
        return exitStatusOf(setBackupMode(ctx, opts_.job, opts_.mode));
    } else if (!opts_.catchup.empty()) {
        loadOnce();
        ConsoleContext ctx = consoleContext();
        return exitStatusOf(setCatchUpMissed(ctx, opts_.catchup));
    } else if (!opts_.job.empty()) {
        loadOnce();
        ConsoleContext ctx = consoleContext();
        return showJob(ctx, opts_.job) ? 0 : 1;
    } else {
        initializePathsWithLogging(true);
        help(std::cout);
    }
    return 0;
}

}  // namespace

int runMain(const std::vector<std::string>& args) {
    CommandLine cl = parseCommandLine(args);
    switch (cl.result.kind) {
        case ParseResult::Kind::HelpAsked:
            std::cerr << cl.flagList;
            return 0;
        case ParseResult::Kind::Error:
            std::cerr << cl.result.error << "\n" << cl.flagList;
            return 2;
        case ParseResult::Kind::Ok:
            break;
    }

    // Lives until the process ends: the service's tasks use it.
    static Program* program = new Program(serviceProgramOptions());
    Result<std::unique_ptr<platform::ServiceHost>> host =
        platform::ServiceHost::create(program, serviceConfig());
    if (!host) TOLM_FATAL("{}", host.error().message);

    Dispatcher d(std::move(cl.options), **host);
    return d.run(args.empty());
}

}  // namespace tolm::app
