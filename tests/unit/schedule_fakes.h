// Test doubles shared by the scheduler's and the service's tests: a log
// capture that can wait for a line, a settable wall clock, a time-zone
// switch, local-time construction and a temporary folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/local_time.h"
#include "store/job.h"
#include "util/log.h"
#include "util/time_format.h"

namespace tolm::testing {

// Collects every log line (without its line end) while alive.
class LogLines {
  public:
    LogLines() {
        Logger::instance().setSink([this](int, std::string_view msg) {
            std::string line(msg);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            {
                std::lock_guard lock(mu_);
                lines_.push_back(std::move(line));
            }
            changed_.notify_all();
        });
    }
    ~LogLines() { Logger::instance().setSink({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> all() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    int count(std::string_view line) const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& l : lines_) n += l == line ? 1 : 0;
        return n;
    }
    bool has(std::string_view line) const { return count(line) > 0; }
    int countPrefix(std::string_view prefix) const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
        return n;
    }
    // Index of the first line equal to `line`, or -1.
    int indexOf(std::string_view line) const {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i] == line) return static_cast<int>(i);
        }
        return -1;
    }
    // Waits until `line` has been logged `times` times; false after `limit`.
    bool waitFor(std::string_view line, int times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] {
            int n = 0;
            for (const auto& l : lines_) n += l == line ? 1 : 0;
            return n >= times;
        });
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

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

// Switches the local time zone for the lifetime of the guard.
class ZoneGuard {
  public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

  private:
    std::optional<std::string> old_;
};

// The instant of a local wall-clock time (summer time decided by the zone),
// plus `nanos` nanoseconds.
inline SystemTime localTime(int year, int month, int day, int hour, int minute, int second = 0,
                            int64_t nanos = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(platform::fromLocalTm(tm)) + std::chrono::nanoseconds(nanos)));
}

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

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("tolm-sched-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(std::string_view name) const { return pathString(path_ / u8path(name)); }

  private:
    std::filesystem::path path_;
};

inline void writeFile(const std::string& path, std::string_view content) {
    std::ofstream out(u8path(path), std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace tolm::testing
