// The service framework: registering the program as a system service,
// controlling it, and running it.
//
// On Windows this is a layer over the Service Control Manager. On POSIX it is
// a stand-in for development and tests: the registration and a pid file live
// beside the executable, start runs the registered executable detached, stop
// sends SIGTERM, and run stops on SIGINT/SIGTERM.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/events.h"

namespace tolm::platform {

// What the service manager does when the service fails: when its process
// ends without reporting the service stopped (a crash), or when the service
// stops with a non-zero exit code (a failed start-up, exit codes 3 to 6). The
// first `restarts` failures each restart the service after `restartDelay`;
// later ones leave it stopped, until `resetPeriod` passes without a failure
// and the count starts again. 0 restarts: no recovery actions.
struct RecoveryActions {
    std::chrono::seconds restartDelay{0};
    int restarts = 0;
    std::chrono::seconds resetPeriod{0};
};

struct ServiceConfig {
    std::string name;         // the service's key name, also the event-log source name
    std::string displayName;  // shown in the service list
    std::string description;  // set after the service is created
    // The program the service manager starts (with no arguments). Empty: the
    // running executable. Tests set it to run a stand-in program.
    std::string executablePath;
    // The service's log file, relative to the folder of the registered
    // executable ("logs/tolm.log"); a start that fails names it in full.
    std::string logFile;
    // Registered by install().
    RecoveryActions recovery;
};

// Why the service is asked to stop: a stop request (the service manager's
// Stop control, `-s stop`, Ctrl+C, SIGTERM), or the system shutting down.
enum class StopReason { Stop, Shutdown };

// The hooks the framework calls while the service runs, all on the
// framework's thread. Start must return promptly (long start-up work belongs
// on a task of the program's own); the framework then calls waitStartup
// until it has the start-up's outcome, reporting "start pending" meanwhile,
// and reports the service running only once the start-up succeeded, or
// said it was ready while it goes on (then waitSettled gives its end, and a
// failure then still ends the run with its exit code). Bounding the start-up
// is the program's own part: waitStartup and waitSettled return the exit
// code of a timed-out start-up once its bound has passed.
//
// Stop is called at most once: after a successful start-up, or during the
// start-up when a stop or shutdown request arrives meanwhile (the program
// then gives the start-up up). The framework, not the program, bounds it:
// the hook runs on a thread of its own while the framework reports "stop
// pending" with progress, and after kStopHookBound the framework gives up
// waiting and reports the run failed. That holds on every path (under the
// service manager, in the console, under the POSIX stand-in).
//
// Lifetime: the framework keeps a plain pointer to the program, and a Stop
// that overruns its bound keeps running on a thread of its own while the
// process ends. So the program handed to run() must live until the process
// ends (tolm's lives in a static that is never destroyed).
class ServiceProgram {
  public:
    virtual ~ServiceProgram() = default;
    virtual Status Start() = 0;
    // Waits up to `limit` for the start-up's outcome: nullopt while it still
    // runs, 0 once the service is ready, otherwise the non-zero exit code of
    // a failed start-up (the program has written why to its log).
    virtual std::optional<int> waitStartup(std::chrono::milliseconds limit) = 0;
    // After waitStartup gave 0, a start-up may go on while the service is
    // reported running (it waits for something outside the program, and a
    // service still reported starting holds up the service manager). Waits
    // up to `limit` for it: nullopt while it goes on, 0 once it is done (or
    // none went on), otherwise the non-zero exit code it failed with.
    virtual std::optional<int> waitSettled(std::chrono::milliseconds) { return 0; }
    virtual Status Stop(StopReason reason) = 0;
};

// How long start() waits for a started service to report running or
// stopped, as the system's own tools do.
inline constexpr std::chrono::seconds kStartWait{30};
// How long the framework lets the stop hook run before it reports the
// service stopped anyway. A stop in the middle of a backup ends the running
// script and starts a VM that was running again (bounded at 60 seconds, plus
// the 5-second pause after a start); 90 seconds covers that with room for
// the logging around it.
inline constexpr std::chrono::seconds kStopHookBound{90};
// How long stop() waits for the service to report stopped: longer than the
// hook's bound, so a controller sees even a hung hook end.
inline constexpr std::chrono::seconds kStopWait{100};

// What each system's host does around the one lifecycle loop
// (runServiceLifecycle): it reports the service's state to whoever watches
// it and delivers stop and shutdown requests. Called on the framework's
// thread only.
class LifecycleHost {
  public:
    virtual ~LifecycleHost() = default;
    // The service is starting; called again at every progress period while
    // the start-up runs.
    virtual void reportStarting() = 0;
    // The start-up succeeded.
    virtual void reportRunning() = 0;
    // The stop hook runs; called again at every progress period meanwhile.
    virtual void reportStopping() = 0;
    // Waits up to `limit` (nullopt: without a bound) for a stop or shutdown
    // request; nullopt when none came. A request stays delivered: later calls
    // return it again.
    virtual std::optional<StopReason> waitForStopRequest(
        std::optional<std::chrono::milliseconds> limit) = 0;
};

struct LifecycleBounds {
    // How often the start-up's and the stop hook's progress is reported.
    std::chrono::milliseconds progressPeriod{1000};
    // How long the stop hook may run.
    std::chrono::milliseconds stopBound{kStopHookBound};
};

// The states a host reports to the service manager, in the order they
// follow one another.
enum class ReportedState { StartPending, Running, StopPending, Stopped };

// Whether `next` may be reported after `last` (nullopt: nothing reported
// yet). The reports come from two threads (the lifecycle loop, and on Windows
// the control handler, which reports StopPending itself as the request
// arrives), so a loop that had not yet seen the request could follow it with
// StartPending or Running. Once the service is stopping its state never goes
// back: after StopPending only StopPending and Stopped, after Stopped only
// Stopped.
bool mayReportAfter(std::optional<ReportedState> last, ReportedState next);

// The one lifecycle loop of every host: calls Start, waits for the
// start-up's outcome (reporting progress), reports the service running,
// waits until a start-up that goes on after that has settled (or failed:
// its exit code ends the loop), waits for the stop request and runs the stop
// hook within its bound. A stop request during the start-up is served at
// once by the stop hook. Returns the exit status: 0, or the exit code of a
// failed start-up. Errors: Start or Stop failed, or Stop did not return
// within its bound.
Result<int> runServiceLifecycle(ServiceProgram& program, LifecycleHost& host,
                                const LifecycleBounds& bounds = {});

// The numbers are part of the console output.
enum class ServiceStatus : int { Unknown = 0, Running = 1, Stopped = 2 };

// The exact text of the error every control operation gives when the service
// is not registered.
inline constexpr const char* kServiceNotInstalled = "the service is not installed";

// The texts of a start whose service did not come up.
std::string startupStoppedText(int exitCode, const std::string& logFile);
std::string startupTimedOutText(const std::string& logFile);

// The hint added to an error of the service manager that refused access
// (Windows error 5, ERROR_ACCESS_DENIED).
inline constexpr const char* kElevationHint =
    "Run tolm from an elevated (administrator) command prompt.";
// "<what>: <system text>", with kElevationHint after it when `code` is
// Windows error 5.
Error serviceManagerError(const std::string& what, unsigned long code,
                          const std::string& systemText);

// A handle on one service. A handle made only to control the service needs
// no program (null); only run() calls the program's hooks, and fails without
// one. Handles are not thread-safe; make one per thread, except
// reportEvent(), which any thread may call once openSystemLogger() has
// returned.
class ServiceHost {
  public:
    virtual ~ServiceHost() = default;

    // `program` must outlive the handle; it may be null for a handle that
    // never runs (run() then fails). Fails only when the running executable
    // cannot be found.
    static Result<std::unique_ptr<ServiceHost>> create(ServiceProgram* program,
                                                       ServiceConfig config);

    // Registers the service: own process, automatic start, the system
    // account, the executable started without arguments, and the config's
    // recovery actions (the POSIX stand-in records them in its registration
    // but restarts nothing). An error when it already exists.
    virtual Status install() = 0;
    // Removes the registration (and the event-log source). An error when it is
    // not installed.
    virtual Status uninstall() = 0;
    // Asks the service manager to start the service and waits, up to
    // kStartWait, until it reports running. An error when it is not
    // installed, already running, or the start is refused; when the service
    // stopped during its start-up (startupStoppedText, with its exit code
    // and the log file); or when it still reports "start pending" after the
    // wait (startupTimedOutText).
    virtual Status start() = 0;
    // Asks the service to stop and waits, within a bound, until it reports
    // stopped. An error when it is not installed, not running, or the request
    // is refused or does not complete within the bound.
    virtual Status stop() = 0;
    // Running or Stopped, or an error (kServiceNotInstalled when missing).
    virtual Result<ServiceStatus> status() = 0;
    // Runs the program: under the service manager when it started this
    // process, otherwise in the console until Ctrl+C (SIGINT/SIGTERM on
    // POSIX), through runServiceLifecycle; returns the exit status the
    // process should end with. Errors: those of runServiceLifecycle, or the
    // service manager could not be reached.
    virtual Result<int> run() = 0;
    // Makes sure the config's recovery actions are registered for the
    // service this process runs as, as install() registers them, so that a
    // service registered by other means (an installer package) gets them
    // too. Registers them only when the service has none: recovery actions
    // already there (install()'s, or an administrator's own) are kept. Does
    // nothing unless this process runs as the service (started by the
    // service manager; under the POSIX stand-in, by start()). True when it
    // registered them now. An error when they cannot be read or registered.
    virtual Result<bool> ensureRecoveryActions() { return false; }
    // Opens the system log under the service's name (the event log on
    // Windows, syslog on POSIX).
    virtual Status openSystemLogger() = 0;
    // Writes one event to the system log under the service's name; does
    // nothing before openSystemLogger() succeeded. An error when the system
    // refuses the event.
    virtual Status reportEvent(EventType type, int id, const std::string& text) = 0;
};

}  // namespace tolm::platform
