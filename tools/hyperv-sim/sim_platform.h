// The few operating-system facilities the simulator needs. One
// implementation per OS: sim_platform_posix.cpp and sim_platform_windows.cpp,
// chosen by the build. All text crossing this interface is UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvsim {

// The arguments after the program's own name. On Windows they come from the
// wide command line, so non-ASCII VM names arrive intact.
std::vector<std::string> commandArguments(int argc, char** argv);

// The value of an environment variable, or nullopt when it is not set.
std::optional<std::string> environmentVariable(const char* name);

// Puts standard output and error into binary mode: the simulator writes its
// own \r\n line ends and must not get them doubled.
void prepareStandardStreams();

// Write the bytes as they are and flush at once, so that output and error
// text reach a parent that reads both through one pipe in the order written.
// The simulated console's writeStdout / writeStderr (sim_console.h) encode
// first and then call these.
void writeStdoutBytes(std::string_view bytes);
void writeStderrBytes(std::string_view bytes);

// UTF-8 `text` in the single-byte code page `codePage` (850, 437), each
// character the code page lacks written as "?", as a Windows console does.
// Throws std::runtime_error when the code page cannot be used at all.
// Windows: WideCharToMultiByte; POSIX: iconv.
std::string encodeCodePage(std::string_view text, int codePage);

std::int64_t processId();

// Puts `from` in place of `to` in one step: a reader sees the old file or the
// new one, never a part of either.
bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::string& error);

// An exclusive operating-system lock on `file` (created when missing), held
// from construction until destruction. The constructor blocks until the lock
// is granted or fails; held() tells which. Locks taken by other processes on
// the same file exclude this one and the other way round.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return held_; }
    const std::string& error() const { return error_; }

  private:
    std::intptr_t handle_ = -1;
    bool held_ = false;
    std::string error_;
};

}  // namespace hvsim
