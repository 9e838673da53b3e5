// Cancellation of long work: a token that one task cancels and others watch.
//
// Built on the standard's stop_source: watchers take stopToken() and register
// a std::stop_callback, or wait with a std::condition_variable_any that takes
// the token. The token adds only what the standard lacks:
//  - why it was cancelled, so the work can tell a service stop (a VM that was
//    running is started again) from a system shutdown (it is not);
//  - an optional deadline, after which it counts as cancelled: every wait on
//    the token ends at the deadline by itself (its sleeps, and the process
//    runner's wait for a script), so no task watches the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>

namespace tolm {

enum class CancelReason { None, ServiceStop, SystemShutdown };

// Thread-safe. A token is cancelled at most once; later cancel() calls keep
// the first reason.
class CancelToken {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    CancelToken() = default;
    // A token that counts as cancelled (for `reasonAtDeadline`) once
    // `deadline` has passed.
    explicit CancelToken(Deadline deadline,
                         CancelReason reasonAtDeadline = CancelReason::ServiceStop)
        : deadline_(deadline), reasonAtDeadline_(reasonAtDeadline) {}
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Cancels the token: wakes every wait on it and runs every registered
    // stop_callback on the calling thread, once each.
    void cancel(CancelReason reason = CancelReason::ServiceStop);
    // Cancelled, or past its deadline.
    bool cancelled() const;
    CancelReason reason() const;

    // What waits and callbacks watch; it is not told about the deadline
    // (see deadline()).
    std::stop_token stopToken() const { return source_.get_token(); }
    const std::optional<Deadline>& deadline() const { return deadline_; }

    // Sleeps for `d` or until the token is cancelled or its deadline passes;
    // false when it is (also when it already was).
    bool sleepFor(std::chrono::nanoseconds d) const;

  private:
    std::stop_source source_;
    std::atomic<CancelReason> reason_{CancelReason::None};
    std::optional<Deadline> deadline_;
    CancelReason reasonAtDeadline_ = CancelReason::None;
};

}  // namespace tolm
