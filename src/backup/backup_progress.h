// Progress of one backup run, for a console that shows it while it lasts.
//
// The run names its current step; a ProgressTicker turns that into events for
// a BackupObserver: one at once when the step changes, and one every tick
// with the time elapsed and, while exporting, the bytes in the export folder
// so far. Without an observer nothing is measured and no thread is started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tolm {

enum class BackupStep {
    ShuttingDown,
    WaitingUntilOff,
    Exporting,
    Starting,
    Saving,
    Checkpointing,       // the checkpoint backup's outage: shutdown, checkpoint, start
    RemovingCheckpoint,  // the checkpoint backup's Remove-VMSnapshot
};

// "shutting down", "waiting until off", "exporting", "starting", "saving",
// "shutdown, checkpoint and start", "removing the checkpoint".
std::string_view stepText(BackupStep step);

struct BackupProgress {
    std::string vm;
    BackupStep step = BackupStep::ShuttingDown;
    std::chrono::seconds elapsed{0};      // since the run began, whole seconds
    std::optional<std::int64_t> written;  // bytes in the export folder, while exporting
};

// Receives the events of one run. All calls of one run come from one thread
// at a time, progress() any number of times, then done() once.
class BackupObserver {
  public:
    virtual ~BackupObserver() = default;
    virtual void progress(const BackupProgress& p) = 0;
    // The run is over: nothing it shows may stay in the way of what is
    // written next.
    virtual void done() = 0;
};

// The reporter of one run. step() and exportFolder() are called by the run
// and return at once; the events go to the observer from a thread of the
// ticker's own. stop() (also by the destructor) ends that thread and then
// calls done() on the caller's thread, so whatever the run prints after it
// follows the finished progress display.
class ProgressTicker {
  public:
    // A null observer makes every member a no-op.
    ProgressTicker(BackupObserver* observer, std::string vm, std::chrono::milliseconds tick);
    ~ProgressTicker();
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

    void step(BackupStep s);
    // The export has begun into `folder`: the step becomes Exporting and its
    // events carry the size written there so far.
    void exportFolder(std::string folder);
    void stop();

  private:
    void loop();
    BackupProgress measure(BackupStep s, const std::string& folder);

    BackupObserver* observer_;
    const std::string vm_;
    const std::chrono::milliseconds tick_;
    const std::chrono::steady_clock::time_point begin_;
    std::optional<std::int64_t> lastWritten_;  // the ticker thread's own

    std::mutex mu_;
    std::condition_variable changed_;
    std::optional<BackupStep> step_;  // guarded by mu_
    std::string folder_;              // guarded by mu_
    bool fresh_ = false;              // a change not yet reported; guarded by mu_
    bool stopping_ = false;           // guarded by mu_
    std::thread thread_;
};

}  // namespace tolm
