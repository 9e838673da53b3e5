#include "schedule/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tolm {
namespace {

using namespace std::chrono_literals;

// Records the order in which callbacks ran and lets a test wait for them.
class Recorder {
  public:
    TimerQueue::Callback note(int id) {
        return [this, id] {
            // Notified under the lock: once a waiter sees the entry, the
            // callback no longer touches the recorder.
            std::lock_guard lock(mu_);
            order_.push_back(id);
            cv_.notify_all();
        };
    }
    bool waitCount(size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return order_.size() >= n; });
    }
    std::vector<int> order() {
        std::lock_guard lock(mu_);
        return order_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> order_;
};

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(TimerQueue, FiresInDeadlineOrderAndWakesForAnEarlierArm) {
    TimerQueue q;
    Recorder r;
    q.arm(1h, r.note(99));
    // Far enough apart that the tasks' start-up cannot reorder them.
    q.arm(250ms, r.note(3));
    q.arm(50ms, r.note(1));
    q.arm(150ms, r.note(2));
    q.arm(-5s, r.note(0));  // due at once
    ASSERT_TRUE(r.waitCount(4));
    EXPECT_EQ(r.order(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(q.pendingCount(), 1u);
}

TEST(TimerQueue, StopBeforeFiringMeansNeverAfterFiringMeansNothing) {
    TimerQueue q;
    Recorder r;
    // Two seconds leave a loaded machine time to stop the first before it
    // is due; the second is due after it, so once the second ran, the first
    // would have run too had the stop not held.
    TimerQueue::Handle stopped = q.arm(2s, r.note(1));
    TimerQueue::Handle fired = q.arm(2100ms, r.note(2));
    EXPECT_TRUE(stopped.pending());
    EXPECT_TRUE(stopped.stop());
    EXPECT_FALSE(stopped.stop());
    EXPECT_FALSE(stopped.pending());
    ASSERT_TRUE(r.waitCount(1));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(r.order(), std::vector<int>{2});
    EXPECT_FALSE(fired.pending());
    EXPECT_FALSE(fired.stop());
    EXPECT_FALSE(TimerQueue::Handle().stop());
    EXPECT_EQ(q.pendingCount(), 0u);
}

TEST(TimerQueue, StopNeverInterruptsARunningCallback) {
    TimerQueue q;
    std::promise<void> entered, release;
    std::shared_future<void> releaseF = release.get_future().share();
    std::atomic<bool> finished{false};
    TimerQueue::Handle h = q.arm(0ms, [&] {
        entered.set_value();
        releaseF.wait();
        finished = true;
    });
    entered.get_future().wait();
    EXPECT_FALSE(h.stop());
    release.set_value();
    for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(finished);
}

TEST(TimerQueue, CallbacksDueTogetherRunAtTheSameTime) {
    TimerQueue q;
    // Each callback waits for the other: run one after the other, they
    // would never both get past the barrier.
    std::promise<void> a, b;
    std::shared_future<void> af = a.get_future().share(), bf = b.get_future().share();
    std::atomic<int> done{0};
    q.arm(5ms, [&] {
        a.set_value();
        if (bf.wait_for(5s) == std::future_status::ready) ++done;
    });
    q.arm(5ms, [&] {
        b.set_value();
        if (af.wait_for(5s) == std::future_status::ready) ++done;
    });
    for (int i = 0; i < 1000 && done < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(done, 2);
}

TEST(TimerQueue, ACallbackCanArmTheNextTimer) {
    TimerQueue q;
    Recorder r;
    q.arm(5ms, [&] {
        r.note(1)();
        q.arm(5ms, r.note(2));
    });
    ASSERT_TRUE(r.waitCount(2));
    EXPECT_EQ(r.order(), (std::vector<int>{1, 2}));
}

TEST(TimerQueue, AThousandArmedTimersShareOneSleepingThread) {
    // A runtime may start a helper thread of its own along with the first
    // thread a process creates (ThreadSanitizer does): let that happen first.
    std::thread([] {}).join();
    const int before = threadCount();
    TimerQueue q;
    std::vector<TimerQueue::Handle> handles;
    for (int i = 0; i < 1000; ++i) handles.push_back(q.arm(1h + std::chrono::seconds(i), [] {}));
    EXPECT_EQ(q.pendingCount(), 1000u);
    EXPECT_LE(threadCount(), before + 1);
    for (auto& h : handles) EXPECT_TRUE(h.stop());
    EXPECT_EQ(q.pendingCount(), 0u);
}

TEST(TimerQueue, DestroyingTheQueueDropsItsTimers) {
    std::atomic<bool> ran{false};
    TimerQueue::Handle h;
    {
        TimerQueue q;
        h = q.arm(20ms, [&] { ran = true; });
    }
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(h.pending());
    EXPECT_FALSE(h.stop());  // the handle outlives the queue safely
}

}  // namespace
}  // namespace tolm
