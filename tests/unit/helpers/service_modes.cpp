// The stand-in service for the service framework's tests. A copy of this
// program whose file name begins with "svc-stand-in" runs as a service when
// started without arguments, as the service manager starts a service. It
// records what the framework did in "events.txt" beside itself: "start" when
// the start hook ran, "stop" when the stop hook ran, "run ok" or
// "run failed: <error>" when the run returned. A file "fail-start" beside it
// makes the start hook fail.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "modes.h"
#include "platform/service_host.h"

namespace tolm::helpers {

namespace {

std::filesystem::path ownFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

void record(const std::string& event) {
    std::string line = event + "\n";
    int fd = ::open((ownFolder() / "events.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                    0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

class StandInProgram final : public platform::ServiceProgram {
  public:
    Status Start() override {
        if (std::filesystem::exists(ownFolder() / "fail-start")) return fail("start refused");
        record("start");
        return ok();
    }
    Status Stop() override {
        record("stop");
        return ok();
    }
};

}  // namespace

bool isServiceStandIn(const char* argv0) {
    return std::filesystem::path(argv0).filename().string().starts_with("svc-stand-in");
}

int modeService(const Args&) {
    StandInProgram program;
    auto host = platform::ServiceHost::create(
        &program, {"TOLMService", "Tolmarin", "Backup agent for Hyper-V VMs", ""});
    if (!host) {
        record("create failed: " + host.error().message);
        return 1;
    }
    if (auto st = (*host)->openSystemLogger(); !st) {
        record("logger failed: " + st.error().message);
        return 1;
    }
    auto st = (*host)->run();
    record(st ? "run ok" : "run failed: " + st.error().message);
    return st ? 0 : 1;
}

}  // namespace tolm::helpers
