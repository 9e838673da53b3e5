#include "sim_platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace hvsim {
namespace {

std::string narrow(const wchar_t* text, int length) {
    if (length == 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string narrow(const wchar_t* text) {
    return narrow(text, static_cast<int>(wcslen(text)));
}

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = narrow(buffer, static_cast<int>(length));
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

}  // namespace

std::vector<std::string> commandArguments(int, char**) {
    // The narrow argv of the C runtime is in the ANSI code page and loses
    // every character outside it.
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

std::optional<std::string> environmentVariable(const char* name) {
    const wchar_t* value = _wgetenv(widen(name).c_str());
    if (value == nullptr) return std::nullopt;
    return narrow(value);
}

void prepareStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void writeStdoutBytes(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void writeStderrBytes(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

std::string encodeCodePage(std::string_view text, int codePage) {
    const std::wstring wide = widen(text);
    if (wide.empty()) return {};
    const UINT cp = static_cast<UINT>(codePage);
    const int length = static_cast<int>(wide.size());
    int size = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), length, nullptr, 0, "?",
                                   nullptr);
    if (size <= 0)
        throw std::runtime_error("cannot encode in code page " + std::to_string(codePage) + ": " +
                                 systemMessage(GetLastError()));
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), length, out.data(), size, "?",
                        nullptr);
    return out;
}

std::int64_t processId() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

bool replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::string& error) {
    // A reader that has host.json open without delete sharing makes the
    // replace fail for a moment; a few short retries ride that out.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD code = GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt >= 50) {
            error = systemMessage(code);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

FileLock::FileLock(const std::filesystem::path& file) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = systemMessage(GetLastError());
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    OVERLAPPED where{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &where)) {
        error_ = systemMessage(GetLastError());
        return;
    }
    held_ = true;
}

FileLock::~FileLock() {
    if (handle_ == -1) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    if (held_) {
        OVERLAPPED where{};
        UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &where);
    }
    CloseHandle(h);
}

}  // namespace hvsim
