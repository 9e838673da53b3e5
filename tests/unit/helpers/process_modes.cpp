// Modes that exercise the process runner: they write to both standard
// streams through unbuffered writes, so the order of the bytes in the shared
// pipe is the order of the calls.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <dirent.h>
#include <unistd.h>

#include "modes.h"

namespace tolm::helpers {

namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) std::exit(3);
        text.remove_prefix(static_cast<size_t>(n));
    }
}

long argNumber(const Args& args, long fallback) {
    return args.empty() ? fallback : std::stol(args[0]);
}

}  // namespace

int modeEcho(const Args& args) {
    for (const std::string& a : args) writeAll(1, a + "\n");
    return 0;
}

int modeArgs(const Args& args) {
    writeAll(1, std::to_string(args.size()) + "\n");
    for (const std::string& a : args) writeAll(1, std::to_string(a.size()) + ":" + a + "\n");
    return 0;
}

int modeInterleave(const Args& args) {
    long lines = argNumber(args, 10);
    for (long i = 0; i < lines; ++i)
        writeAll(i % 2 == 0 ? 1 : 2, (i % 2 == 0 ? "out " : "err ") + std::to_string(i) + "\n");
    return 0;
}

int modeExit(const Args& args) {
    writeAll(1, "exiting\n");
    writeAll(2, "exiting\n");
    return static_cast<int>(argNumber(args, 1));
}

int modeSignal(const Args& args) {
    std::signal(static_cast<int>(argNumber(args, SIGTERM)), SIG_DFL);
    std::raise(static_cast<int>(argNumber(args, SIGTERM)));
    return 0;
}

int modeBig(const Args& args) {
    const size_t total = static_cast<size_t>(argNumber(args, 1 << 20));
    const size_t chunk = 65536;
    std::string block;
    for (size_t start = 0, i = 0; start < total; start += chunk, ++i) {
        block.clear();
        for (size_t off = start; off < total && off < start + chunk; ++off)
            block += bigPatternByte(off);
        writeAll(i % 2 == 0 ? 1 : 2, block);
    }
    return 0;
}

int modeStdin(const Args&) {
    size_t count = 0;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        count += static_cast<size_t>(n);
    }
    writeAll(1, "stdin:" + std::to_string(count) + "\n");
    return 0;
}

int modeFds(const Args&) {
    std::string out = "fds:\n";
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 3;
    const std::string own = std::to_string(::dirfd(dir));
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "0" && name != "1" && name != "2" && name != own)
            out += name + "\n";
    }
    ::closedir(dir);
    writeAll(1, out);
    return 0;
}

}  // namespace tolm::helpers
