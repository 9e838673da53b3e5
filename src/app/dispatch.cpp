#include "app/dispatch.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "app/commands.h"
#include "app/flags.h"
#include "app/log_init.h"
#include "app/paths.h"
#include "app/usage.h"
#include "backup/backup_engine.h"
#include "backup/backup_run.h"
#include "backup/backup_verify.h"
#include "backup/hyperv_check.h"
#include "backup/vm_commands.h"
#include "base/cancel.h"
#include "base/events.h"
#include "console/console_context.h"
#include "platform/service_host.h"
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
// log. The start-up also reaches the host's recovery actions through it.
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
    // The attached host's ensureRecoveryActions (false without a host).
    Result<bool> ensureRecoveryActions() {
        platform::ServiceHost* host = host_.load();
        if (host == nullptr) return false;
        return host->ensureRecoveryActions();
    }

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
    o.ensureRecovery = [] { return hostEvents().ensureRecoveryActions(); };
    o.probe = [] { return checkHyperV(defaultBackupEngine()); };
    o.startBackup = [](JobStore& store, const std::string& jobID, const CancelToken& cancel) {
        BackupEngine engine = defaultBackupEngine(store);
        engine.cancel = &cancel;
        engine.events = &hostEvents();
        engine.logFile = logFile();
        // Jobs that verify their backups: Test-VHD and Compare-VM after the
        // checksums, with events 300 and 301.
        engine.verifyBackup = verifyMadeBackup;
        // The program admitted the run into activeJobs() and keeps its entry.
        return startAdmittedBackup(engine, jobID);
    };
    o.events = &hostEvents();
    o.logFile = [] { return logFile(); };
    o.version = version;
    return o;
}

// The console dialogues read typed answers from the console and end with the
// service notice.
ConsoleContext consoleContext() {
    ConsoleContext ctx;
    ctx.notifyServiceUpdate = [](const std::string& action) { notifyServiceUpdate(action); };
    return ctx;
}

// Sets up what the command needs, in the order of the Need bits, and runs
// it.
int runCommand(const Command& command, const Options& flags, platform::ServiceHost& host) {
    if (command.needs & kPaths) initializePaths();
    if (command.check)
        if (std::optional<int> status = command.check(flags)) return *status;
    if (command.needs & kPathsShown) initializePathsWithLogging(true);
    if (command.needs & kJobs) {
        logInit();
        if (!jobStore().loadJobs())
            TOLM_LOG("Failed to load jobs and configuration. Using defaults.");
    }
    if (command.needs & kPowerShell)
        if (!validatePowerShellCommands()) exitProcess(1);
    std::optional<ConsoleContext> console;
    if (command.needs & kConsole) console.emplace(consoleContext());
    const std::string value =
        command.flag.kind == FlagKind::Text ? flags.text(command.flag.name) : "true";
    Invocation in{flags, value, console ? &*console : nullptr};
    if (command.needs & kEvents) {
        hostEvents().attach(&host);
        if (Status st = hostEvents().open(); st)
            in.events = &hostEvents();
        else
            TOLM_LOG(
                "The system log cannot be opened ({}): this command's events are not written\n",
                st.error());
    }
    return command.run(in);
}

void serviceMode(platform::ServiceHost& host) {
    // The start-up opens the host's system log; when it cannot, the start
    // fails with its own exit code.
    hostEvents().attach(&host);
    Result<int> r = host.run();
    if (!r) TOLM_FATAL("{}", r.error().message);
    // The service has stopped (or its start-up failed, with its exit code).
    // A backup that did not end within the stop's bound may still be running
    // on its own task: end the process here, before anything it uses is torn
    // down.
    exitProcess(*r);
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

    if (const Command* command = chooseCommand(cl.options))
        return runCommand(*command, cl.options, **host);
    initializePaths();
    if (args.empty()) {
        serviceMode(**host);
        return 0;
    }
    // No command chosen: the usage text.
    initializePathsWithLogging(true);
    help(std::cout);
    return 0;
}

}  // namespace tolm::app
