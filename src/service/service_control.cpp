#include "service/service_control.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "store/jobs_file.h"
#include "util/log.h"

namespace tolm {

namespace {

using platform::ServiceHost;
using platform::ServiceStatus;

// The program behind a handle made only to control the service: its hooks
// are never called, since such a handle never runs.
class ControlOnlyProgram final : public platform::ServiceProgram {
  public:
    Status Start() override { return ok(); }
    std::optional<int> waitStartup(std::chrono::milliseconds) override { return 0; }
    Status Stop(platform::StopReason) override { return ok(); }
};

Result<std::unique_ptr<ServiceHost>> makeHost(platform::ServiceProgram* program,
                                              const ServiceHostFactory& factory) {
    if (factory) return factory(program, serviceConfig());
    return ServiceHost::create(program, serviceConfig());
}

int statusNumber(ServiceStatus s) {
    return static_cast<int>(s);
}

void print(std::ostream& out, const std::string& text) {
    out << text << std::flush;
}

}  // namespace

platform::ServiceConfig serviceConfig() {
    platform::ServiceConfig config;
    config.name = "TOLMService";
    config.displayName = "Tolmarin";
    config.description = "Backup agent for Hyper-V VMs";
    // Where the service's log lies beside its executable (the app's paths).
    config.logFile = "logs/tolm.log";
    // A crash, or a start at boot that fails because Hyper-V's management
    // service is not ready yet, is retried: twice, a minute apart, and again
    // after a day without failure.
    config.recovery = {std::chrono::seconds(60), 2, std::chrono::hours(24)};
    return config;
}

std::string getServiceStatusDescription(int status) {
    switch (status) {
        case 0:
            return "Unknown - Service status cannot be determined";
        case 1:
            return "Running - Service is currently running";
        case 2:
            return "Stopped - Service is installed but not running";
        default:
            return fmt::format("Undefined status code: {}", status);
    }
}

std::optional<std::string> jobsFileProblem(const std::string& jobsFile) {
    auto bytes = platform::readWholeFile(jobsFile);
    if (!bytes) {
        if (bytes.error().isNotFound()) return std::nullopt;
        return jobsFileErrorText(jobsFile, bytes.error().message);
    }
    // White space alone reads as a file of no jobs, as in the store.
    if (bytes->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    auto content = decodeJobsFile(*bytes);
    if (!content) return jobsFileErrorText(jobsFile, content.error().message);
    return std::nullopt;
}

namespace {

// The jobs file beside the executable, as the service reads it.
std::string defaultJobsFile() {
    auto exe = platform::executablePath();
    if (!exe) return {};
    return pathString(u8path(*exe).parent_path() / "jobs.cfg");
}

// After the status line: a jobs file the service cannot use, said plainly.
void reportJobsFile(std::ostream& out, const std::string& jobsFile) {
    const std::string file = jobsFile.empty() ? defaultJobsFile() : jobsFile;
    if (file.empty()) return;
    if (auto problem = jobsFileProblem(file))
        print(out, fmt::format("Warning: the jobs file could not be read, so the service runs no "
                               "backups from it until it is corrected: {}\n",
                               *problem));
}

}  // namespace

int runServiceCommand(const std::string& command, std::ostream& out,
                      const ServiceHostFactory& factory, const std::string& jobsFile) {
    ControlOnlyProgram program;
    auto made = makeHost(&program, factory);
    if (!made) {
        TOLM_LOG("Failed to create service: {}", made.error());
        return 1;
    }
    ServiceHost& s = **made;

    if (command == "install") {
        if (auto st = s.status()) {
            print(out, fmt::format("Service already exists with status: {}\n", statusNumber(*st)));
            print(out, "Use 'tolm -s uninstall' to remove it first.\n");
            return 0;
        }
        if (auto r = s.install(); !r) {
            TOLM_LOG("Failed to install service: {}", r.error());
            return 1;
        }
        print(out, "Service installed successfully.\n");
        if (auto st = s.status(); !st) {
            print(out,
                  fmt::format("Warning: Could not verify service status after installation: {}\n",
                              st.error()));
        } else {
            print(out,
                  fmt::format("Service status after installation: {} ({})\n", statusNumber(*st),
                              getServiceStatusDescription(statusNumber(*st))));
        }
        return 0;
    }
    if (command == "uninstall") {
        if (auto st = s.status(); st && *st == ServiceStatus::Running) {
            print(out, "Stopping service before uninstall...\n");
            (void)s.stop();
        }
        if (auto r = s.uninstall(); !r) {
            TOLM_LOG("Failed to uninstall service: {}", r.error());
            return 1;
        }
        print(out, "Service uninstalled successfully.\n");
        return 0;
    }
    if (command == "start") {
        if (auto r = s.start(); !r) {
            TOLM_LOG("Failed to start service: {}", r.error());
            return 1;
        }
        print(out, "Service started successfully.\n");
        return 0;
    }
    if (command == "stop") {
        if (auto r = s.stop(); !r) {
            TOLM_LOG("Failed to stop service: {}", r.error());
            return 1;
        }
        print(out, "Service stopped successfully.\n");
        return 0;
    }
    if (command == "restart") {
        if (auto r = s.stop(); !r) {
            TOLM_LOG("Failed to stop service during restart: {}", r.error());
        } else {
            print(out, "Service stopped successfully.\n");
        }
        if (auto r = s.start(); !r) {
            TOLM_LOG("Failed to start service during restart: {}", r.error());
            return 1;
        }
        print(out, "Service restarted successfully.\n");
        return 0;
    }
    if (command == "status") {
        auto st = s.status();
        if (!st) {
            print(out, fmt::format("Failed to get service status: {}\n", st.error()));
        } else {
            print(out, fmt::format("Service status: {} ({})\n", statusNumber(*st),
                                   getServiceStatusDescription(statusNumber(*st))));
        }
        reportJobsFile(out, jobsFile);
        return 0;
    }
    print(out, fmt::format("Invalid service command: {}\n", command));
    print(out, "Valid commands are: install, uninstall, start, stop, restart, status\n");
    return 0;
}

int handleServiceCommand(const std::string& command, std::ostream& out,
                         const ServiceHostFactory& factory) {
    return runServiceCommand(command, out, factory);
}

void notifyServiceUpdate(const std::string& action, std::ostream& out,
                         const ServiceHostFactory& factory) {
    ControlOnlyProgram program;
    auto made = makeHost(&program, factory);
    if (!made) {
        TOLM_LOG("Error checking service status: {}\n", made.error());
        return;
    }
    auto st = (*made)->status();
    if (!st) {
        TOLM_LOG("Service status check failed: {}\n", st.error());
        print(out, fmt::format("{}. Service status could not be determined.\n", action));
        return;
    }
    if (*st == ServiceStatus::Running) {
        print(out, fmt::format("{}. Service is running - changes will be applied automatically.\n",
                               action));
        TOLM_LOG(
            "Service running after: {} - jobs.cfg updated, service will reload on next timer "
            "check\n",
            action);
        print(out, "\u2713 Job configuration saved. Service will apply changes automatically.\n");
        return;
    }
    print(out,
          fmt::format("{}. Service is not running - start service to enable scheduled backups.\n",
                      action));
    TOLM_LOG("Service not running after: {}\n", action);
    print(out, "  Run: tolm -s start\n");
}

}  // namespace tolm
