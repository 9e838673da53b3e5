#include "app/log_init.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "app/paths.h"
#include "base/text.h"
#include "platform/file_open.h"
#include "util/exit.h"
#include "util/log.h"

namespace tolm::app {

namespace fs = std::filesystem;

namespace {

// Binary mode: lines end in "\n" on every platform, as written.
std::FILE* openAppend(const std::string& path) {
    return platform::openFileUtf8(path, "ab");
}

void renameReplacing(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    // Where rename does not replace an existing target, clear it first.
    std::error_code ec2;
    if (fs::exists(to, ec2) && fs::remove(to, ec2)) fs::rename(from, to, ec2);
}

}  // namespace

Result<std::FILE*> openLogFile(const std::string& path, std::uintmax_t rotateAbove) {
    const fs::path p = u8path(path);
    std::error_code ec;
    if (p.has_parent_path())
        fs::create_directories(p.parent_path(), ec);  // a failure shows at the open

    std::FILE* f = openAppend(path);
    if (!f) {
        int err = errno;
        return fail(fmt::format("open {}: {}", path, std::strerror(err)));
    }

    std::uintmax_t size = fs::file_size(p, ec);
    if (ec || size <= rotateAbove) return f;

    std::fclose(f);
    renameReplacing(p, u8path(path + ".old"));
    return openAppend(path);
}

void logInit(std::uintmax_t rotateAbove) {
    Result<std::FILE*> f = openLogFile(logFile(), rotateAbove);
    if (!f) {
        std::cout << "Error opening log file: " << f.error().message << "\n";
        exitProcess(1);
    }
    Logger::instance().setFile(*f);
}

}  // namespace tolm::app
