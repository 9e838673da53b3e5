// The unit tests' common toolkit: a temporary folder, a log capture and
// local-time construction. Test doubles of one subsystem live beside its
// tests (backup_fakes.h, schedule_fakes.h); what every test needs lives here.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/temp_files.h"  // TempDir, writeFile
#include "base/events.h"
#include "base/text.h"
#include "platform/local_time.h"
#include "util/log.h"
#include "util/time_format.h"

namespace tolm::testing {

// Collects every log message while alive, one entry per log call; the log
// goes back to standard error afterwards. A message is matched "as a line": equal to the
// text given, with or without its final line end, so has("Done") and
// has("Done\n") both find a message "Done\n".
class LogCapture {
  public:
    LogCapture() {
        Logger::instance().setSink([this](int, std::string_view msg) {
            {
                std::lock_guard lock(mu_);
                messages_.emplace_back(msg);
            }
            changed_.notify_all();
        });
    }
    ~LogCapture() { Logger::instance().setSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every message exactly as logged.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }
    // Every message without its final line end.
    std::vector<std::string> lines() const {
        std::vector<std::string> out = messages();
        for (auto& l : out) l = withoutLineEnd(l);
        return out;
    }
    // All messages one after the other, for failure output.
    std::string text() const {
        std::string out;
        for (const auto& m : messages()) out += m;
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        messages_.clear();
    }

    int count(std::string_view line) const {
        std::lock_guard lock(mu_);
        return countLocked(line);
    }
    bool has(std::string_view line) const { return count(line) > 0; }
    int countPrefix(std::string_view prefix) const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& m : messages_) n += m.starts_with(prefix) ? 1 : 0;
        return n;
    }
    bool hasPrefix(std::string_view prefix) const { return countPrefix(prefix) > 0; }
    // Index of the first message matching `line`, or -1.
    int indexOf(std::string_view line) const {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < messages_.size(); ++i) {
            if (matches(messages_[i], line)) return static_cast<int>(i);
        }
        return -1;
    }
    // Waits until `line` has been logged `times` times; false after `limit`.
    bool waitFor(std::string_view line, int times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return countLocked(line) >= times; });
    }

  private:
    static std::string_view withoutLineEnd(std::string_view m) {
        return m.ends_with('\n') ? m.substr(0, m.size() - 1) : m;
    }
    static bool matches(std::string_view message, std::string_view line) {
        return message == line || withoutLineEnd(message) == line;
    }
    int countLocked(std::string_view line) const {
        int n = 0;
        for (const auto& m : messages_) n += matches(m, line) ? 1 : 0;
        return n;
    }

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
};

// Waits until `done()` holds, asking every 10 ms; false when it still does
// not after `limit`. For a state that has no notification of its own; a
// test waits on the state rather than on a log line that reports it.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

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

// The instant of a local wall-clock time (summer time decided by the zone in
// force), plus `nanos` nanoseconds.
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

// An event log that records every event, from any thread.
class RecordingEvents final : public EventSink {
  public:
    struct Event {
        EventType type;
        int id;
        std::string text;
    };
    void report(EventType type, int id, const std::string& text) override {
        std::lock_guard lock(mu_);
        events_.push_back({type, id, text});
    }
    std::vector<Event> all() {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    std::mutex mu_;
    std::vector<Event> events_;
};

}  // namespace tolm::testing
