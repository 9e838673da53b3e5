#include "platform/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>

#include "platform/crlf_input.h"
#include "platform/wide_windows.h"

namespace tolm::platform {

namespace {

// Typed text as UTF-8. ReadConsoleW gives UTF-16 whatever the console's code
// page, so characters outside the ANSI code page arrive intact. A surrogate
// pair split between two reads is joined before conversion. A line that
// starts with Ctrl+Z ends the input, as it does for the C runtime.
class ConsoleSource {
  public:
    explicit ConsoleSource(HANDLE h) : h_(h) {}
    bool operator()(std::string& chunk) {
        wchar_t buf[4096];
        DWORD n = 0;
        if (!ReadConsoleW(h_, buf, 4096, &n, nullptr) || n == 0) return false;
        std::wstring text = std::move(pendingHigh_);
        pendingHigh_.clear();
        text.append(buf, n);
        if (text.front() == L'\x1a') return false;
        if (text.back() >= 0xD800 && text.back() <= 0xDBFF) {
            pendingHigh_.assign(1, text.back());
            text.pop_back();
        }
        chunk = narrow(text);
        return true;
    }

  private:
    HANDLE h_;
    std::wstring pendingHigh_;
};

// A redirected standard input (pipe or file): its bytes as they are.
class ByteSource {
  public:
    explicit ByteSource(HANDLE h) : h_(h) {}
    bool operator()(std::string& chunk) {
        if (h_ == nullptr || h_ == INVALID_HANDLE_VALUE) return false;
        char buf[4096];
        DWORD n = 0;
        if (!ReadFile(h_, buf, sizeof buf, &n, nullptr) || n == 0) return false;
        chunk.assign(buf, n);
        return true;
    }

  private:
    HANDLE h_;
};

CrLfDroppingBuf::Source stdinSource() {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode))
        return ConsoleSource(h);
    return ByteSource(h);
}

}  // namespace

std::vector<std::string> commandLineArgs(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
    LocalFree(argv);
    return args;
}

namespace {

// The console's code pages as they were before initConsole; 0 where there
// is nothing to put back (no console, or UTF-8 already).
UINT originalOutputCP = 0;
UINT originalInputCP = 0;

}  // namespace

void initConsole() {
    // The console outlives this process (the user's cmd.exe keeps it), so
    // restoreConsole puts these back.
    const UINT output = GetConsoleOutputCP();
    const UINT input = GetConsoleCP();
    originalOutputCP = output != CP_UTF8 ? output : 0;
    originalInputCP = input != CP_UTF8 ? input : 0;
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void restoreConsole() {
    if (originalOutputCP != 0) SetConsoleOutputCP(originalOutputCP);
    if (originalInputCP != 0) SetConsoleCP(originalInputCP);
}

bool stdoutIsTerminal() {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
    return 80;
}

std::istream& consoleInput() {
    static CrLfDroppingBuf buffer(stdinSource());
    static std::istream stream(&buffer);
    static const bool tied = (stream.tie(&std::cout), true);
    (void)tied;
    return stream;
}

}  // namespace tolm::platform
