#include "util/log.h"

#include <algorithm>
#include <chrono>

#include "util/exit.h"
#include "util/time_format.h"

namespace tolm {

Logger& Logger::instance() {
    static Logger* logger = new Logger();  // never destroyed: used until _Exit
    return *logger;
}

void Logger::write(int line, std::string_view message) {
    std::string body(message);
    if (body.empty() || body.back() != '\n') body += '\n';
    std::lock_guard lock(mu_);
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
            std::fwrite(out.data(), 1, out.size(), file_);
            std::fflush(file_);
            written_ += out.size();
            if (rotation_.rotate && written_ > rotateAbove_) rotateLocked();
            return;
        }
    }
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
    written_ = next.size;
    rotateAbove_ =
        next.rotated ? rotation_.limit : std::max(written_, rotation_.limit) + retryStep();
}

void Logger::setFile(std::FILE* file, std::uintmax_t size, LogRotation rotation) {
    std::lock_guard lock(mu_);
    if (file_ && file_ != file) std::fclose(file_);
    file_ = file;
    mode_ = Mode::File;
    written_ = size;
    rotation_ = std::move(rotation);
    // A file that could not be rotated when it was opened waits like one
    // whose rotation failed here.
    rotateAbove_ = rotation_.limit;
    if (written_ > rotateAbove_) rotateAbove_ = written_ + retryStep();
}

void Logger::setStderr() {
    std::lock_guard lock(mu_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
    rotation_ = {};
    mode_ = Mode::Stderr;
}

void Logger::setSink(std::function<void(int, std::string_view)> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
    mode_ = sink_ ? Mode::Sink : Mode::Stderr;
}

void Logger::flush() {
    std::lock_guard lock(mu_);
    if (file_) std::fflush(file_);
}

}  // namespace tolm
