// The parts of the service framework that are the same on every system.
#include "platform/service_host.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tolm::platform {

namespace {
constexpr unsigned long kAccessDenied = 5;  // ERROR_ACCESS_DENIED
}  // namespace

std::string startupStoppedText(int exitCode, const std::string& logFile) {
    return fmt::format("the service stopped during start-up (exit code {}); see {}", exitCode,
                       logFile);
}

std::string startupTimedOutText(const std::string& logFile) {
    return fmt::format("the service did not finish starting within {} seconds; see {}",
                       kStartWait.count(), logFile);
}

Error serviceManagerError(const std::string& what, unsigned long code,
                          const std::string& systemText) {
    if (code == kAccessDenied)
        return Error(fmt::format("{}: {}. {}", what, systemText, kElevationHint));
    return Error(fmt::format("{}: {}", what, systemText));
}

namespace {

// The stop hook's result, shared with the thread that runs it: that thread
// may outlive the loop when the hook overruns its bound.
struct StopWork {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status result;
};

// Runs the stop hook on a thread of its own and waits for it within the
// bound, reporting progress.
Status stopWithinBound(ServiceProgram& program, LifecycleHost& host, StopReason reason,
                       const LifecycleBounds& bounds) {
    host.reportStopping();
    auto work = std::make_shared<StopWork>();
    ServiceProgram* p = &program;
    try {
        std::thread([work, p, reason] {
            Status st = p->Stop(reason);
            std::lock_guard lock(work->mu);
            work->result = std::move(st);
            work->done = true;
            work->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return failf("could not start the service's stop task: {}", e.what());
    }
    const auto deadline = std::chrono::steady_clock::now() + bounds.stopBound;
    std::unique_lock lock(work->mu);
    while (!work->done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto next = std::min(deadline, now + bounds.progressPeriod);
        if (!work->cv.wait_until(lock, next, [&] { return work->done; })) {
            lock.unlock();
            host.reportStopping();
            lock.lock();
        }
    }
    if (!work->done)
        return failf("the service did not finish stopping within {:g} seconds",
                     std::chrono::duration<double>(bounds.stopBound).count());
    return std::move(work->result);
}

}  // namespace

bool mayReportAfter(std::optional<ReportedState> last, ReportedState next) {
    if (!last) return true;
    switch (*last) {
        case ReportedState::StartPending:
        case ReportedState::Running:
            return true;
        case ReportedState::StopPending:
            return next == ReportedState::StopPending || next == ReportedState::Stopped;
        case ReportedState::Stopped:
            return next == ReportedState::Stopped;
    }
    return true;
}

Result<int> runServiceLifecycle(ServiceProgram& program, LifecycleHost& host,
                                const LifecycleBounds& bounds) {
    host.reportStarting();
    if (Status st = program.Start(); !st) return fail(st.error());
    std::optional<int> outcome;
    for (;;) {
        outcome = program.waitStartup(bounds.progressPeriod);
        if (outcome) break;
        // A stop request during the start-up is not kept waiting for it.
        if (auto reason = host.waitForStopRequest(std::chrono::milliseconds(0))) {
            if (Status st = stopWithinBound(program, host, *reason, bounds); !st)
                return fail(st.error());
            return 0;
        }
        host.reportStarting();
    }
    if (*outcome != 0) return *outcome;
    host.reportRunning();
    // A start-up that goes on while the service is reported running: looked
    // at every progress period until it settled; a stop request meanwhile is
    // served as any.
    for (;;) {
        if (std::optional<int> settled = program.waitSettled(std::chrono::milliseconds(0))) {
            if (*settled != 0) return *settled;
            break;
        }
        if (auto early = host.waitForStopRequest(bounds.progressPeriod)) {
            if (Status st = stopWithinBound(program, host, *early, bounds); !st)
                return fail(st.error());
            return 0;
        }
    }
    std::optional<StopReason> reason;
    while (!(reason = host.waitForStopRequest(std::nullopt))) {
    }
    if (Status st = stopWithinBound(program, host, *reason, bounds); !st) return fail(st.error());
    return 0;
}

}  // namespace tolm::platform
