#include "util/log.h"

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
            return;
        }
    }
}

void Logger::fatal(int line, std::string_view message) {
    write(line, message);
    exitProcess(1);
}

void Logger::setFile(std::FILE* file) {
    std::lock_guard lock(mu_);
    if (file_ && file_ != file) std::fclose(file_);
    file_ = file;
    mode_ = Mode::File;
}

void Logger::setStderr() {
    std::lock_guard lock(mu_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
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
