// Test doubles shared by the scheduler's and the service's tests: a settable
// wall clock and a job maker. The temporary folder, log capture, time-zone
// switch and local-time construction are test_util.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "store/job.h"
#include "test_util.h"
#include "util/time_format.h"

namespace tolm::testing {

// A wall clock the test sets; FakeClock::now fits the Clock pointer type.
struct FakeClock {
    static inline std::atomic<int64_t> nanos{0};
    static SystemTime now() {
        return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
            std::chrono::nanoseconds(nanos.load())));
    }
    static void set(SystemTime t) {
        nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
};

inline Job makeJob(std::string id, std::string schedule, std::string time, std::string day = "",
                   std::string date = "", bool enabled = true) {
    Job j;
    j.JobID = id;
    j.VMName = "vm" + id;
    j.Schedule = std::move(schedule);
    j.Time = std::move(time);
    j.Day = std::move(day);
    j.Date = std::move(date);
    j.LastBackup = "Never";
    j.Enabled = enabled;
    return j;
}

}  // namespace tolm::testing
