#include "backup/backup_progress.h"

#include <algorithm>
#include <utility>

#include "platform/tree_size.h"

namespace tolm {

std::string_view stepText(BackupStep step) {
    switch (step) {
        case BackupStep::ShuttingDown:
            return "shutting down";
        case BackupStep::WaitingUntilOff:
            return "waiting until off";
        case BackupStep::Exporting:
            return "exporting";
        case BackupStep::Starting:
            return "starting";
        case BackupStep::Saving:
            return "saving";
        case BackupStep::Checkpointing:
            return "shutdown, checkpoint and start";
        case BackupStep::RemovingCheckpoint:
            return "removing the checkpoint";
    }
    return "";
}

ProgressTicker::ProgressTicker(BackupObserver* observer, std::string vm,
                               std::chrono::milliseconds tick)
    : observer_(observer),
      vm_(std::move(vm)),
      tick_(std::max(tick, std::chrono::milliseconds(1))),
      begin_(std::chrono::steady_clock::now()) {
    if (observer_) thread_ = std::thread([this] { loop(); });
}

ProgressTicker::~ProgressTicker() {
    stop();
}

void ProgressTicker::step(BackupStep s) {
    if (!observer_) return;
    std::lock_guard lock(mu_);
    step_ = s;
    fresh_ = true;
    changed_.notify_one();
}

void ProgressTicker::exportFolder(std::string folder) {
    if (!observer_) return;
    std::lock_guard lock(mu_);
    step_ = BackupStep::Exporting;
    folder_ = std::move(folder);
    fresh_ = true;
    changed_.notify_one();
}

void ProgressTicker::stop() {
    if (!observer_) return;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        changed_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    observer_->done();
    observer_ = nullptr;
}

BackupProgress ProgressTicker::measure(BackupStep s, const std::string& folder) {
    BackupProgress p;
    p.vm = vm_;
    p.step = s;
    p.elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin_);
    if (s == BackupStep::Exporting && !folder.empty()) {
        // The export is still writing: a file that vanishes under the walk
        // fails this measure, and the last figure stands until the next tick.
        if (auto n = platform::treeSize(folder)) lastWritten_ = *n;
        p.written = lastWritten_;
    }
    return p;
}

void ProgressTicker::loop() {
    auto next = begin_ + tick_;
    std::unique_lock lock(mu_);
    for (;;) {
        changed_.wait_until(lock, next, [this] { return stopping_ || fresh_; });
        if (stopping_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!fresh_ && now < next) continue;
        while (next <= now) next += tick_;
        fresh_ = false;
        if (!step_) continue;
        const BackupStep s = *step_;
        const std::string folder = folder_;
        lock.unlock();
        observer_->progress(measure(s, folder));
        lock.lock();
    }
}

}  // namespace tolm
