// The process-wide logger.
//
// Until the log file is opened, each line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message". Once a file is set, each line goes there as
// "YYYY/MM/DD HH:MM:SS tolm:<line>: message", where <line> is the source line
// of the logging call. A line end is added only when the message lacks one.
// Every line is written whole under the logger's lock, so lines from
// concurrent tasks never mix.
//
// Each line is written with one write call, without a flush to disk. A
// LogBatch gathers the lines one thread logs during a long step (the timer
// set-up logs several lines per job) and writes them, unchanged, with one
// call per 64 KiB.
//
// Use the macros: TOLM_LOG("Saving {} jobs", n) formats with {fmt};
// TOLM_LOGP(a, b, c) writes its values separated by spaces; TOLM_FATAL(...)
// logs and ends the process with status 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>

#include <sstream>
#include <string>
#include <string_view>
#include "base/thread_annotations.h"

#include <fmt/format.h>

namespace tolm {

// What a rotation left to write to next: the file (null drops lines),
// the bytes already in it, and whether the old content was moved aside.
struct ReopenedLog {
    std::FILE* file = nullptr;
    std::uintmax_t size = 0;
    bool rotated = false;
};
// Rotation while the process runs. Once the bytes in the file (its size
// when set plus every line written since) pass `limit`, the logger closes
// the file right after the line that passed it and calls `rotate`, still
// under its lock, so no line is lost or split between the two files.
// `rotate` moves the closed file aside and opens the file to go on with.
// When it could not move the file (on Windows, another process may hold
// it open), it reopens the same file, and the next attempt waits until
// another sixteenth of `limit` has been written.
struct LogRotation {
    std::uintmax_t limit = 0;
    std::function<ReopenedLog()> rotate;  // empty: never rotate
};

class Logger {
  public:
    static Logger& instance();

    // Writes one log line for a call made at source line `line`.
    void write(int line, std::string_view message);

    // Logs the message, then ends the process with status 1.
    [[noreturn]] void fatal(int line, std::string_view message);

    // Makes `file`, which already holds `size` bytes, the destination (the
    // logger owns it and closes it when it is replaced). A null file drops
    // every later line.
    void setFile(std::FILE* file, std::uintmax_t size = 0, LogRotation rotation = {});
    // Back to standard error with the date-and-time prefix.
    void setStderr();
    // Tests: every line goes to `sink` as (source line, message with its line
    // end) instead of a stream. An empty function restores standard error.
    void setSink(std::function<void(int, std::string_view)> sink);

    void flush();

  private:
    friend class LogBatch;
    Logger() = default;
    // REQUIRES: file_ set.
    void rotateLocked() TOLM_REQUIRES(mu_);
    std::uintmax_t retryStep() const TOLM_REQUIRES(mu_);

    // Writes whole lines to the file. REQUIRES: mode_ == File.
    void writeFileLocked(std::string_view lines) TOLM_REQUIRES(mu_);
    // Writes the calling thread's gathered lines, if any.
    void flushBatch(std::string& batch) TOLM_EXCLUDES(mu_);
    enum class Mode { Stderr, File, Sink };
    // Taken last: nothing else is locked while it is held (a test sink takes
    // only its own lock).
    Mutex mu_;
    Mode mode_ TOLM_GUARDED_BY(mu_) = Mode::Stderr;
    std::FILE* file_ TOLM_GUARDED_BY(mu_) = nullptr;
    // Bytes in file_, as far as this process knows.
    std::uintmax_t written_ TOLM_GUARDED_BY(mu_) = 0;
    std::uintmax_t rotateAbove_ TOLM_GUARDED_BY(mu_) = 0;  // rotate once written_ passes this
    LogRotation rotation_ TOLM_GUARDED_BY(mu_);
    std::function<void(int, std::string_view)> sink_ TOLM_GUARDED_BY(mu_);
};

// While a LogBatch lives, the lines its thread logs to the log file are
// gathered and written together, each line unchanged and whole, when 64 KiB
// have gathered and when the batch ends. Lines of other threads, and lines
// to standard error or a test sink, are written at once as always. Batches
// nest; the outermost one writes.
class LogBatch {
  public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
};

namespace detail {
template <class... A>
std::string plainJoin(const A&... a) {
    std::string out;
    bool first = true;
    ((out += (first ? "" : " "), out += fmt::format("{}", a), first = false), ...);
    return out;
}
}  // namespace detail

}  // namespace tolm

#define TOLM_LOG(...) ::tolm::Logger::instance().write(__LINE__, ::fmt::format(__VA_ARGS__))
#define TOLM_LOGP(...) \
    ::tolm::Logger::instance().write(__LINE__, ::tolm::detail::plainJoin(__VA_ARGS__))
#define TOLM_FATAL(...) ::tolm::Logger::instance().fatal(__LINE__, ::fmt::format(__VA_ARGS__))
