#include "util/log.h"

#include <algorithm>
#include <chrono>

#include "util/exit.h"
#include "util/time_format.h"

namespace tolm {

namespace {

// The calling thread's open batch: its nesting depth and gathered lines.
struct ThreadBatch {
    int depth = 0;
    std::string lines;
};
thread_local ThreadBatch threadBatch;

constexpr size_t kBatchBytes = 64 * 1024;

// Each fwrite of a line (or of a batch of lines) to an unbuffered file is one
// write call.
void unbuffer(std::FILE* f) {
    if (f) std::setvbuf(f, nullptr, _IONBF, 0);
}

}  // namespace

Logger& Logger::instance() {
    static Logger* logger = new Logger();  // never destroyed: used until _Exit
    return *logger;
}

void Logger::write(int line, std::string_view message) {
    std::string body(message);
    if (body.empty() || body.back() != '\n') body += '\n';
    MutexLock lock(mu_);
    switch (mode_) {
        case Mode::Sink:
            sink_(line, body);
            return;
        case Mode::Stderr: {
            std::string out = formatLogStamp(std::chrono::system_clock::now()) + " " + body;
            std::fwrite(out.data(), 1, out.size(), stderr);
            std::fflush(stderr);
            return;
        }
        case Mode::File: {
            if (!file_) return;
            std::string out = fmt::format(
                "{} tolm:{}: {}", formatLogStamp(std::chrono::system_clock::now()), line, body);
            ThreadBatch& batch = threadBatch;
            if (batch.depth > 0) {
                batch.lines += out;
                if (batch.lines.size() >= kBatchBytes) {
                    writeFileLocked(batch.lines);
                    batch.lines.clear();
                }
                return;
            }
            writeFileLocked(out);
            return;
        }
    }
}

void Logger::writeFileLocked(std::string_view lines) {
    if (!file_) return;
    std::fwrite(lines.data(), 1, lines.size(), file_);
    std::fflush(file_);  // to the OS, not to disk: a no-op on the unbuffered file
    written_ += lines.size();
    if (rotation_.rotate && written_ > rotateAbove_) rotateLocked();
}

void Logger::flushBatch(std::string& batch) {
    if (batch.empty()) return;
    MutexLock lock(mu_);
    if (mode_ == Mode::File) writeFileLocked(batch);
    batch.clear();
}

void Logger::fatal(int line, std::string_view message) {
    write(line, message);
    exitProcess(1);
}

std::uintmax_t Logger::retryStep() const {
    return std::max<std::uintmax_t>(rotation_.limit / 16, 1);
}

void Logger::rotateLocked() {
    // Closed first: Windows cannot rename a file this process holds open.
    std::fclose(file_);
    ReopenedLog next = rotation_.rotate();
    file_ = next.file;
    unbuffer(file_);
    written_ = next.size;
    rotateAbove_ =
        next.rotated ? rotation_.limit : std::max(written_, rotation_.limit) + retryStep();
}

void Logger::setFile(std::FILE* file, std::uintmax_t size, LogRotation rotation) {
    MutexLock lock(mu_);
    if (file_ && file_ != file) std::fclose(file_);
    file_ = file;
    unbuffer(file_);
    mode_ = Mode::File;
    written_ = size;
    rotation_ = std::move(rotation);
    // A file that could not be rotated when it was opened waits like one
    // whose rotation failed here.
    rotateAbove_ = rotation_.limit;
    if (written_ > rotateAbove_) rotateAbove_ = written_ + retryStep();
}

void Logger::setStderr() {
    MutexLock lock(mu_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
    rotation_ = {};
    mode_ = Mode::Stderr;
}

void Logger::setSink(std::function<void(int, std::string_view)> sink) {
    MutexLock lock(mu_);
    sink_ = std::move(sink);
    mode_ = sink_ ? Mode::Sink : Mode::Stderr;
}

void Logger::flush() {
    flushBatch(threadBatch.lines);
    MutexLock lock(mu_);
    if (file_) std::fflush(file_);
}

}  // namespace tolm

namespace tolm {

LogBatch::LogBatch() {
    ++threadBatch.depth;
}

LogBatch::~LogBatch() {
    if (--threadBatch.depth == 0) {
        Logger::instance().flushBatch(threadBatch.lines);
        // A set-up of many jobs gathered up to 64 KiB: give it back.
        if (threadBatch.lines.capacity() > 4096) std::string().swap(threadBatch.lines);
    }
}

}  // namespace tolm
