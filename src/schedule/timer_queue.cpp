#include "schedule/timer_queue.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread_annotations.h"
#include "util/log.h"

namespace tolm {

using SteadyTime = std::chrono::steady_clock::time_point;
using Key = std::pair<SteadyTime, uint64_t>;  // deadline, then order of arming

struct TimerQueue::Entry {
    enum class State { Armed, Fired, Stopped };
    Key key;
    Callback callback;
    State state = State::Armed;  // guarded by Impl::mu
};

// Shared between the queue, its thread and every handle, so a handle can be
// stopped safely even after the queue is gone.
struct TimerQueue::Impl {
    Mutex mu;
    std::condition_variable_any wake;
    // The armed timers by deadline: the earliest is first. An ordered map
    // rather than a binary heap, so a stopped timer leaves at once instead of
    // lingering until its deadline (a month for a monthly job) while every
    // reload of the jobs file re-arms all jobs.
    std::map<Key, std::shared_ptr<Entry>> armed TOLM_GUARDED_BY(mu);
    uint64_t nextSeq TOLM_GUARDED_BY(mu) = 0;
    bool threadStarted TOLM_GUARDED_BY(mu) = false;
    bool shuttingDown TOLM_GUARDED_BY(mu) = false;
    std::thread thread TOLM_GUARDED_BY(mu);

    void loop() TOLM_EXCLUDES(mu);
    static void startTask(Callback callback);
};

namespace {
// A wait is never longer than this: deadlines further out (a corrupt span)
// are re-examined after it, and time points stay far from overflow.
constexpr std::chrono::hours kLongestWait(24 * 366);
}  // namespace

void TimerQueue::Impl::startTask(Callback callback) {
    try {
        std::thread(std::move(callback)).detach();
    } catch (const std::system_error& e) {
        // Without a thread of its own the callback runs on the queue's
        // thread: later timers wait for it, but the run is not lost.
        TOLM_LOG("Could not start a task for a fired timer ({}); running it on the timer thread\n",
                 e.what());
        callback();
    }
}

void TimerQueue::Impl::loop() {
    MutexLock lock(mu);
    while (!shuttingDown) {
        if (armed.empty()) {
            wake.wait(lock);
            continue;
        }
        const SteadyTime now = std::chrono::steady_clock::now();
        auto first = armed.begin();
        if (first->first.first > now) {
            const SteadyTime until =
                first->first.first - now > kLongestWait ? now + kLongestWait : first->first.first;
            wake.wait_until(lock, until);
            continue;
        }
        std::shared_ptr<Entry> entry = std::move(first->second);
        armed.erase(first);
        entry->state = Entry::State::Fired;
        Callback callback = std::move(entry->callback);
        lock.unlock();
        startTask(std::move(callback));
        lock.lock();
    }
}

TimerQueue::TimerQueue() : impl_(std::make_shared<Impl>()) {}

TimerQueue::~TimerQueue() {
    std::thread thread;
    {
        MutexLock lock(impl_->mu);
        impl_->shuttingDown = true;
        for (auto& [key, entry] : impl_->armed) {
            entry->state = Entry::State::Stopped;
            entry->callback = nullptr;
        }
        impl_->armed.clear();
        thread = std::move(impl_->thread);
    }
    impl_->wake.notify_all();
    if (thread.joinable()) thread.join();
}

TimerQueue::Handle TimerQueue::arm(std::chrono::nanoseconds delay, Callback callback) {
    auto entry = std::make_shared<Entry>();
    entry->callback = std::move(callback);
    const SteadyTime now = std::chrono::steady_clock::now();
    if (delay < std::chrono::nanoseconds(0)) delay = std::chrono::nanoseconds(0);
    // Spans beyond the longest wait are capped far out rather than overflow.
    const auto capped = delay > std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 100))
                            ? std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 100))
                            : delay;
    bool notify = false;
    {
        MutexLock lock(impl_->mu);
        entry->key = Key(now + capped, impl_->nextSeq++);
        if (impl_->shuttingDown) {
            entry->state = Entry::State::Stopped;
            entry->callback = nullptr;
            return Handle(impl_, entry);
        }
        notify = impl_->armed.empty() || entry->key < impl_->armed.begin()->first;
        impl_->armed.emplace(entry->key, entry);
        if (!impl_->threadStarted) {
            Impl* impl = impl_.get();
            try {
                impl_->thread = std::thread([impl] { impl->loop(); });
                impl_->threadStarted = true;
            } catch (const std::system_error& e) {
                // The timer stays armed; the next arming tries again.
                TOLM_LOG("Could not start the timer thread: {}\n", e.what());
            }
        }
    }
    if (notify) impl_->wake.notify_one();
    return Handle(impl_, entry);
}

std::size_t TimerQueue::pendingCount() const {
    MutexLock lock(impl_->mu);
    return impl_->armed.size();
}

bool TimerQueue::Handle::stop() {
    if (!entry_) return false;
    Callback dropped;  // destroyed outside the lock: it may own anything
    {
        MutexLock lock(impl_->mu);
        if (entry_->state != Entry::State::Armed) return false;
        entry_->state = Entry::State::Stopped;
        impl_->armed.erase(entry_->key);
        dropped = std::move(entry_->callback);
    }
    // The queue's thread may now sleep longer than needed; it wakes at the
    // removed deadline, finds nothing due, and sleeps again.
    return true;
}

bool TimerQueue::Handle::pending() const {
    if (!entry_) return false;
    MutexLock lock(impl_->mu);
    return entry_->state == Entry::State::Armed;
}

TimerQueue& timerQueue() {
    static TimerQueue* queue =
        new TimerQueue();  // never destroyed: timers may fire until the process ends
    return *queue;
}

}  // namespace tolm
