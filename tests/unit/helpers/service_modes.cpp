// The stand-in service for the service framework's tests. A copy of this
// program whose file name begins with "svc-stand-in" runs as a service when
// started without arguments, as the service manager starts a service. It
// records what the framework did in "events.txt" beside itself: "start" when
// the start hook ran, "stop" when the stop hook ran, "run ok" or
// "run failed: <error>" when the run returned ("run exit <code>" after a
// failed start-up). A file "fail-start" beside it makes the start hook fail;
// a file "fail-startup" holding a number makes the start-up fail with that
// exit code; a file "slow-startup" holding a number of milliseconds delays the
// start-up's outcome that long.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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
    std::optional<int> waitStartup(std::chrono::milliseconds limit) override {
        if (!slowChecked_) {
            slowChecked_ = true;
            std::string slow = readNumber("slow-startup");
            if (!slow.empty()) readyAt_ += std::chrono::milliseconds(std::stoi(slow));
        }
        if (std::chrono::steady_clock::now() < readyAt_) {
            std::this_thread::sleep_for(limit);
            if (std::chrono::steady_clock::now() < readyAt_) return std::nullopt;
        }
        std::string code = readNumber("fail-startup");
        return code.empty() ? 0 : std::stoi(code);
    }
    Status Stop(platform::StopReason reason) override {
        record(reason == platform::StopReason::Shutdown ? "stop shutdown" : "stop");
        return ok();
    }

  private:
    static std::string readNumber(const char* name) {
        std::ifstream in(ownFolder() / name);
        std::string text;
        in >> text;
        return text;
    }
    bool slowChecked_ = false;
    std::chrono::steady_clock::time_point readyAt_ = std::chrono::steady_clock::now();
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
    if (!st) {
        record("run failed: " + st.error().message);
        return 1;
    }
    record(*st == 0 ? "run ok" : "run exit " + std::to_string(*st));
    return *st;
}

}  // namespace tolm::helpers
