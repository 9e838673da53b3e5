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

// True when `from` now has the name `to`.
bool renameReplacing(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return true;
    // Where rename does not replace an existing target, clear it first.
    std::error_code ec2;
    if (fs::exists(to, ec2) && fs::remove(to, ec2)) {
        fs::rename(from, to, ec2);
        return !ec2;
    }
    return false;
}

std::uintmax_t sizeOf(const std::string& path) {
    std::error_code ec;
    std::uintmax_t n = fs::file_size(u8path(path), ec);
    return ec ? 0 : n;
}

}  // namespace

ReopenedLog rotateLogFile(const std::string& path) {
    const std::string old = path + ".old";
    const bool moved = renameReplacing(u8path(path), u8path(old));
    if (std::FILE* f = openAppend(path)) return {f, sizeOf(path), moved};
    if (moved) {
        if (std::FILE* f = openAppend(old)) return {f, sizeOf(old), false};
    }
    return {};
}

Result<ReopenedLog> openLogFile(const std::string& path, std::uintmax_t rotateAbove) {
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
    if (ec) return ReopenedLog{f, 0, false};
    if (size <= rotateAbove) return ReopenedLog{f, size, false};

    std::fclose(f);
    return rotateLogFile(path);
}

Status useLogFile(const std::string& path, std::uintmax_t rotateAbove) {
    Result<ReopenedLog> f = openLogFile(path, rotateAbove);
    if (!f) return fail(f.error());
    Logger::instance().setFile(f->file, f->size,
                               LogRotation{rotateAbove, [path] { return rotateLogFile(path); }});
    return ok();
}

void logInit(std::uintmax_t rotateAbove) {
    if (Status s = useLogFile(logFile(), rotateAbove); !s) {
        std::cout << "Error opening log file: " << s.error().message << "\n";
        exitProcess(1);
    }
}

}  // namespace tolm::app
