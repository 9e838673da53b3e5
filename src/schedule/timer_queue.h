// One-shot timers served by a single thread.
//
// A TimerQueue keeps the deadlines of all armed timers in order on the
// steady (elapsed-time) clock and has one thread that sleeps until the
// earliest of them; with nothing armed it waits without a timeout, so an idle
// queue costs no processor time however many timers are armed. Each timer
// that comes due runs its callback on a new detached thread of its own, so a
// long callback (a backup) never delays other timers, and callbacks due
// together run at the same time.
//
// The deadline is fixed at arming: changes of the wall clock or the time
// zone do not move it.
//
// Thread safety: all members may be called from any thread, including from
// inside a callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tolm {

class TimerQueue {
    struct Impl;
    struct Entry;

  public:
    using Callback = std::function<void()>;

    // The handle of one armed timer. Copies refer to the same timer; a
    // default-constructed handle refers to none.
    class Handle {
      public:
        Handle() = default;
        // Stops the timer: when it has not fired yet, its callback never runs
        // and stop returns true. After it fired (or when stopped before) this
        // has no effect, never interrupts a running callback, and returns
        // false.
        bool stop();
        // True while the timer is armed: neither fired nor stopped.
        bool pending() const;
        explicit operator bool() const { return entry_ != nullptr; }

      private:
        friend class TimerQueue;
        Handle(std::shared_ptr<Impl> impl, std::shared_ptr<Entry> entry)
            : impl_(std::move(impl)), entry_(std::move(entry)) {}
        std::shared_ptr<Impl> impl_;
        std::shared_ptr<Entry> entry_;
    };

    TimerQueue();
    // Timers still armed never fire. Callbacks already running go on.
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Arms a timer that runs `callback` once, `delay` from now on the steady
    // clock (at once for a delay of zero or less). The queue's thread starts
    // with the first arming.
    Handle arm(std::chrono::nanoseconds delay, Callback callback);

    // Number of timers armed and not yet fired or stopped.
    std::size_t pendingCount() const;

  private:
    std::shared_ptr<Impl> impl_;
};

// The process-wide queue of the service's timers. Never destroyed.
TimerQueue& timerQueue();

}  // namespace tolm
