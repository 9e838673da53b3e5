#include "base/cancel.h"

#include <condition_variable>
#include <mutex>

namespace tolm {

void CancelToken::cancel(CancelReason reason) {
    CancelReason none = CancelReason::None;
    // The reason is in place before any watcher wakes.
    if (!reason_.compare_exchange_strong(
            none, reason == CancelReason::None ? CancelReason::ServiceStop : reason))
        return;
    source_.request_stop();
}

bool CancelToken::cancelled() const {
    if (source_.stop_requested()) return true;
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

CancelReason CancelToken::reason() const {
    if (CancelReason r = reason_.load(); r != CancelReason::None) return r;
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return reasonAtDeadline_;
    return CancelReason::None;
}

bool CancelToken::sleepFor(std::chrono::nanoseconds d) const {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    if (deadline_ && *deadline_ < until) until = *deadline_;
    std::mutex mu;
    std::condition_variable_any wake;  // only the stop request wakes it early
    std::unique_lock lock(mu);
    wake.wait_until(lock, stopToken(), until, [] { return false; });
    return !cancelled();
}

}  // namespace tolm
