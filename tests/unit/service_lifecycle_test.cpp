// The one lifecycle loop every service host runs, against a scripted program
// and host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_host.h"

namespace tolm::platform {
namespace {

using namespace std::chrono_literals;

// A program whose start-up ends after `startupTakes` with `outcome`, and
// whose Stop takes `stopTakes`. It outlives its test: a Stop that overran
// its bound still runs on its own thread.
struct ScriptedProgram final : ServiceProgram {
    std::chrono::milliseconds startupTakes{0};
    int outcome = 0;
    std::chrono::milliseconds stopTakes{0};
    // A start-up that goes on after it said it was ready: settles
    // `settleTakes` after the start with `settled`.
    std::chrono::milliseconds settleTakes{0};
    int settled = 0;
    std::atomic<int> stops{0};
    std::chrono::steady_clock::time_point started;

    Status Start() override {
        started = std::chrono::steady_clock::now();
        return ok();
    }
    std::optional<int> waitStartup(std::chrono::milliseconds limit) override {
        const auto ready = started + startupTakes;
        if (std::chrono::steady_clock::now() + limit < ready) {
            std::this_thread::sleep_for(limit);
            return std::nullopt;
        }
        std::this_thread::sleep_until(ready);
        return outcome;
    }
    std::optional<int> waitSettled(std::chrono::milliseconds limit) override {
        const auto ready = started + settleTakes;
        if (std::chrono::steady_clock::now() + limit < ready) {
            std::this_thread::sleep_for(limit);
            return std::nullopt;
        }
        std::this_thread::sleep_until(ready);
        return settled;
    }
    Status Stop(StopReason) override {
        ++stops;
        std::this_thread::sleep_for(stopTakes);
        return ok();
    }
};

// A new program that stays reachable until the process ends, so the leak
// checker does not count it.
ScriptedProgram* keptProgram() {
    static auto* const kept = new std::vector<std::unique_ptr<ScriptedProgram>>;
    return kept->emplace_back(std::make_unique<ScriptedProgram>()).get();
}

// A host that records its reports and delivers one stop request `stopAfter`
// after the loop began.
struct ScriptedHost final : LifecycleHost {
    std::chrono::milliseconds stopAfter{0};
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    std::mutex mu;
    std::vector<std::string> reports;

    void note(const std::string& what) {
        std::lock_guard lock(mu);
        if (reports.empty() || reports.back() != what) reports.push_back(what);
    }
    void reportStarting() override { note("starting"); }
    void reportRunning() override { note("running"); }
    void reportStopping() override { note("stopping"); }
    std::optional<StopReason> waitForStopRequest(
        std::optional<std::chrono::milliseconds> limit) override {
        const auto at = begun + stopAfter;
        if (limit && std::chrono::steady_clock::now() + *limit < at) {
            std::this_thread::sleep_for(*limit);
            return std::nullopt;
        }
        std::this_thread::sleep_until(at);
        return StopReason::Stop;
    }
};

TEST(ServiceLifecycle, RunsThroughStartupAndStop) {
    struct Case {
        const char* name;
        std::chrono::milliseconds startupTakes;
        int outcome;
        std::chrono::milliseconds stopAfter;
        int want;
        int stops;
        std::vector<std::string> reports;
        std::chrono::milliseconds settleTakes = 0ms;
        int settled = 0;
    };
    const std::vector<Case> cases = {
        {"stop after the start-up", 50ms, 0, 300ms, 0, 1, {"starting", "running", "stopping"}},
        {"failed start-up", 50ms, 5, 10s, 5, 0, {"starting"}},
        // A stop request during a start-up that does not end is served.
        {"stop during the start-up", 1h, 0, 100ms, 0, 1, {"starting", "stopping"}},
        // A start-up that goes on while the service is reported running.
        {"settles, then stop", 50ms, 0, 400ms, 0, 1, {"starting", "running", "stopping"}, 100ms, 0},
        {"fails after it was reported running",
         50ms,
         0,
         10s,
         4,
         0,
         {"starting", "running"},
         100ms,
         4},
        {"stop while it settles", 50ms, 0, 200ms, 0, 1, {"starting", "running", "stopping"}, 1h, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProgram* program = keptProgram();
        program->startupTakes = c.startupTakes;
        program->outcome = c.outcome;
        program->settleTakes = c.settleTakes;
        program->settled = c.settled;
        ScriptedHost host;
        host.stopAfter = c.stopAfter;
        Result<int> r = runServiceLifecycle(*program, host, {20ms, 5s});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.want);
        EXPECT_EQ(program->stops.load(), c.stops);
        EXPECT_EQ(host.reports, c.reports);
    }
}

// The stop hook is bounded by the loop itself, so every host (the console
// run and the POSIX stand-in as well as the service manager) gives up on a
// hook that does not return, reporting progress meanwhile.
TEST(ServiceLifecycle, StopHookThatHangsIsBounded) {
    ScriptedProgram* program = keptProgram();  // its Stop runs on after the test
    program->stopTakes = 1h;
    ScriptedHost host;
    host.stopAfter = 50ms;
    const auto before = std::chrono::steady_clock::now();
    Result<int> r = runServiceLifecycle(*program, host, {20ms, 300ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the service did not finish stopping within 0.3 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_EQ(program->stops.load(), 1);
    EXPECT_EQ(host.reports.back(), "stopping");
}

}  // namespace
}  // namespace tolm::platform
