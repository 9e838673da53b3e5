#include "sim_platform.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hvsim {

std::vector<std::string> commandArguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void prepareStandardStreams() {}

void writeStdoutBytes(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void writeStderrBytes(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

std::string encodeCodePage(std::string_view text, int codePage) {
    const std::string name = "IBM" + std::to_string(codePage);
    iconv_t cd = ::iconv_open(name.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("cannot encode in code page " + std::to_string(codePage) + ": " +
                                 std::strerror(errno));
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += text[i++];
            continue;
        }
        // One character at a time, so that one the code page lacks becomes "?".
        size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, text.size() - i);
        std::string one(text.substr(i, length));
        char buffer[8];
        char* in = one.data();
        size_t inLeft = one.size();
        char* to = buffer;
        size_t toLeft = sizeof buffer;
        if (::iconv(cd, &in, &inLeft, &to, &toLeft) == static_cast<size_t>(-1) || inLeft != 0) {
            out += '?';
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else {
            out.append(buffer, static_cast<size_t>(to - buffer));
        }
        i += length;
    }
    ::iconv_close(cd);
    return out;
}

std::int64_t processId() {
    return static_cast<std::int64_t>(::getpid());
}

bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::string& error) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}

FileLock::FileLock(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return;
    }
    handle_ = fd;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error_ = std::strerror(errno);
            return;
        }
    }
    held_ = true;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace hvsim
