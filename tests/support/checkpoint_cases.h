// What the Linux and the Windows (Wine) black-box tests of the checkpoint
// backup mode watch while a backup runs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "harness.h"

namespace tolm::test {

// Watches a VM of the simulated host while its backup runs: whenever the
// export's disk (a .vhdx below `backups`) exists, the VM must be Running.
// The file is looked for first, the state read after it.
class ExportStateWatch {
  public:
    ExportStateWatch(std::filesystem::path backups, const SimHost& host, std::string vm)
        : backups_(std::move(backups)),
          host_(host),
          vm_(std::move(vm)),
          thread_([this] { watch(); }) {}
    ~ExportStateWatch() { stop(); }

    // Ends the watch; call it once the backup ended, before reading.
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // How often the disk was seen.
    int duringExport() const { return duringExport_.load(); }
    // The states other than Running seen while the disk existed.
    const std::vector<std::string>& notRunning() const { return notRunning_; }

  private:
    void watch() {
        while (!done_) {
            bool exporting = false;
            std::error_code ec;
            for (const auto& e : std::filesystem::recursive_directory_iterator(backups_, ec))
                if (e.path().extension() == ".vhdx") exporting = true;
            const std::string state = host_.vmState(vm_);
            if (exporting) {
                ++duringExport_;
                if (state != "Running") notRunning_.push_back(state);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::filesystem::path backups_;
    const SimHost& host_;
    std::string vm_;
    std::atomic<bool> done_{false};
    std::atomic<int> duringExport_{0};
    std::vector<std::string> notRunning_;
    std::thread thread_;  // last: starts once the rest is set
};

}  // namespace tolm::test
