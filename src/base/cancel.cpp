#include "base/cancel.h"

#include <utility>

namespace tolm {

void CancelToken::cancel(CancelReason reason) {
    std::unique_lock lock(mu_);
    if (reason_ != CancelReason::None) return;
    reason_ = reason == CancelReason::None ? CancelReason::ServiceStop : reason;
    cv_.notify_all();
    // Callbacks run without the lock (they may take their own); a
    // registration destroyed meanwhile waits until its callback has run.
    runner_ = std::this_thread::get_id();
    while (!callbacks_.empty()) {
        auto it = callbacks_.begin();
        std::uint64_t id = it->first;
        std::function<void()> cb = std::move(it->second);
        callbacks_.erase(it);
        running_ = id;
        lock.unlock();
        cb();
        lock.lock();
        running_ = 0;
        cv_.notify_all();
    }
    runner_ = {};
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(mu_);
    return reason_ != CancelReason::None;
}

CancelReason CancelToken::reason() const {
    std::lock_guard lock(mu_);
    return reason_;
}

bool CancelToken::sleepFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(mu_);
    auto until = std::chrono::steady_clock::now() + d;
    return !cv_.wait_until(lock, until, [&] { return reason_ != CancelReason::None; });
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> callback) const {
    std::unique_lock lock(mu_);
    if (reason_ != CancelReason::None) {
        lock.unlock();
        callback();
        return {};
    }
    std::uint64_t id = nextId_++;
    callbacks_.emplace(id, std::move(callback));
    return Registration(this, id);
}

void CancelToken::unregister(std::uint64_t id) const {
    std::unique_lock lock(mu_);
    callbacks_.erase(id);
    // A callback running on another thread finishes before its owner goes.
    if (runner_ != std::this_thread::get_id()) cv_.wait(lock, [&] { return running_ != id; });
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : token_(std::exchange(other.token_, nullptr)), id_(other.id_) {}

CancelToken::Registration::~Registration() {
    if (token_ != nullptr) token_->unregister(id_);
}

CancelAfter::CancelAfter(CancelToken& token, std::chrono::nanoseconds limit, CancelReason reason) {
    thread_ = std::thread([this, &token, limit, reason] {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            lock.unlock();
            token.cancel(reason);
        }
    });
}

CancelAfter::~CancelAfter() {
    {
        std::lock_guard lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

}  // namespace tolm
