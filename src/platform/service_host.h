// The service framework: registering the program as a system service,
// controlling it, and running it.
//
// On Windows this is a layer over the Service Control Manager. On POSIX it is
// a stand-in for development and tests: the registration and a pid file live
// beside the executable, start runs the registered executable detached, stop
// sends SIGTERM, and run stops on SIGINT/SIGTERM.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tolm::platform {

struct ServiceConfig {
    std::string name;         // the service's key name, also the event-log source name
    std::string displayName;  // shown in the service list
    std::string description;  // set after the service is created
    // The program the service manager starts (with no arguments). Empty: the
    // running executable. Tests set it to run a stand-in program.
    std::string executablePath;
};

// The two hooks the framework calls while the service runs. Both are called
// on the framework's thread; Start must return promptly (long start-up work
// belongs on a task of the program's own), and Stop is called at most once,
// after Start succeeded.
class ServiceProgram {
  public:
    virtual ~ServiceProgram() = default;
    virtual Status Start() = 0;
    virtual Status Stop() = 0;
};

// The numbers are part of the console output.
enum class ServiceStatus : int { Unknown = 0, Running = 1, Stopped = 2 };

// The exact text of the error every control operation gives when the service
// is not registered.
inline constexpr const char* kServiceNotInstalled = "the service is not installed";

// A handle on one service. A handle made only to control the service needs
// a program whose hooks are never called; only run() calls them. Handles are
// not thread-safe; make one per thread.
class ServiceHost {
  public:
    virtual ~ServiceHost() = default;

    // `program` must outlive the handle; it may be null for a handle that
    // never runs. Fails only when the running executable cannot be found.
    static Result<std::unique_ptr<ServiceHost>> create(ServiceProgram* program,
                                                       ServiceConfig config);

    // Registers the service: own process, automatic start, the system
    // account, the executable started without arguments. An error when it
    // already exists.
    virtual Status install() = 0;
    // Removes the registration (and the event-log source). An error when it is
    // not installed.
    virtual Status uninstall() = 0;
    // Asks the service manager to start the service. An error when it is not
    // installed, already running, or the start is refused.
    virtual Status start() = 0;
    // Asks the service to stop and waits, within a bound, until it reports
    // stopped. An error when it is not installed, not running, or the request
    // is refused or does not complete within the bound.
    virtual Status stop() = 0;
    // Running or Stopped, or an error (kServiceNotInstalled when missing).
    virtual Result<ServiceStatus> status() = 0;
    // Runs the program: under the service manager when it started this
    // process, otherwise in the console until Ctrl+C (SIGINT/SIGTERM on
    // POSIX). Calls Start, waits for the stop request, calls Stop and returns;
    // in the console, Stop's result. Errors: Start failed, or the service
    // manager could not be reached.
    virtual Status run() = 0;
    // Opens the system log under the service's name (the event log on
    // Windows, syslog on POSIX).
    virtual Status openSystemLogger() = 0;
};

}  // namespace tolm::platform
