// Cancellation of long work: a token that one task cancels and others watch.
//
// The service cancels its backups through one token when it stops; the
// PowerShell runner ends the running script when the token it was given is
// cancelled, and every wait of a backup wakes up early. A token records why
// it was cancelled, so the work can tell a service stop (a VM that was
// running is started again) from a system shutdown (it is not).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tolm {

enum class CancelReason { None, ServiceStop, SystemShutdown };

// Thread-safe. A token is cancelled at most once; later cancel() calls keep
// the first reason.
class CancelToken {
  public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Cancels the token: wakes every sleepFor and runs every registered
    // callback on the calling thread, once each.
    void cancel(CancelReason reason = CancelReason::ServiceStop);
    bool cancelled() const;
    CancelReason reason() const;

    // Sleeps for `d` or until the token is cancelled; false when cancelled
    // (also when it already was).
    bool sleepFor(std::chrono::nanoseconds d) const;

    // Runs `onCancel` when the token is cancelled while the returned
    // registration lives, or at once (on this thread) when it already is.
    // Destroying the registration waits for a callback running on another
    // thread, so after it the callback never runs (again).
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&&) = delete;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

      private:
        friend class CancelToken;
        Registration(const CancelToken* token, std::uint64_t id) : token_(token), id_(id) {}
        const CancelToken* token_ = nullptr;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

  private:
    void unregister(std::uint64_t id) const;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    CancelReason reason_ = CancelReason::None;
    mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
    mutable std::uint64_t nextId_ = 1;
    mutable std::uint64_t running_ = 0;  // id of the callback cancel() is running, 0 when none
    mutable std::thread::id runner_;
};

// Cancels `token` (with `reason`) when `limit` has passed, unless the guard
// is destroyed first. Uses one thread for its life; meant for rare, bounded
// steps (a VM's start while the service stops), not for every call.
class CancelAfter {
  public:
    CancelAfter(CancelToken& token, std::chrono::nanoseconds limit,
                CancelReason reason = CancelReason::ServiceStop);
    ~CancelAfter();
    CancelAfter(const CancelAfter&) = delete;
    CancelAfter& operator=(const CancelAfter&) = delete;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace tolm
