#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include <fmt/format.h>

#include "platform/os_error_windows.h"
#include "platform/wide_windows.h"
#include "platform/win_quote.h"

namespace tolm::platform {

namespace {

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE* out() {
        reset();
        return &h_;
    }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (valid()) CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

bool endsWithExe(std::wstring_view name) {
    if (name.size() < 4) return false;
    std::wstring_view ext = name.substr(name.size() - 4);
    return ext[0] == L'.' && (ext[1] == L'e' || ext[1] == L'E') &&
           (ext[2] == L'x' || ext[2] == L'X') && (ext[3] == L'e' || ext[3] == L'E');
}

bool isFile(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// "C:\..." or "C:/..." or a UNC path "\\server\share...".
bool isAbsoluteFolder(std::wstring_view dir) {
    if (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/') &&
        ((dir[0] >= L'A' && dir[0] <= L'Z') || (dir[0] >= L'a' && dir[0] <= L'z')))
        return true;
    return dir.size() >= 3 && (dir[0] == L'\\' || dir[0] == L'/') &&
           (dir[1] == L'\\' || dir[1] == L'/');
}

std::wstring environmentVariable(const wchar_t* name) {
    std::wstring value(256, L'\0');
    while (true) {
        DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // n counts the terminating null when the buffer was too small
    }
}

// The full path of `program`. A name without a folder is looked for, with
// ".exe" added when missing, only in the absolute folders of PATH: not in the
// current folder and not in this executable's folder, which CreateProcessW's
// own search would try first.
Result<std::wstring> resolveProgram(const std::string& program) {
    std::wstring name = widen(program);
    bool hasFolder = name.find_first_of(L"\\/:") != std::wstring::npos;
    if (hasFolder) {
        if (isFile(name)) return name;
        if (!endsWithExe(name) && isFile(name + L".exe")) return name + L".exe";
        return std::unexpected(
            windowsError(fmt::format("cannot run {}", program), ERROR_FILE_NOT_FOUND));
    }
    if (!endsWithExe(name)) name += L".exe";
    std::wstring path = environmentVariable(L"PATH");
    std::wstring_view rest = path;
    while (true) {
        size_t semi = rest.find(L';');
        std::wstring_view dir = rest.substr(0, semi);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
            dir = dir.substr(1, dir.size() - 2);
        if (isAbsoluteFolder(dir)) {
            std::wstring candidate(dir);
            if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
            candidate += name;
            if (isFile(candidate)) return candidate;
        }
        if (semi == std::wstring_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return failf("cannot run {}: not found in the absolute folders of the search path", program);
}

// A process-thread attribute list naming the only handles the child may
// inherit. Without it CreateProcessW with bInheritHandles passes on every
// inheritable handle of this process, including the pipe ends of a run that
// another thread is starting at the same moment.
class InheritList {
  public:
    Status init(HANDLE* handles, size_t count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.assign(size, 0);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            return std::unexpected(windowsError("cannot prepare the handle list", GetLastError()));
        initialized_ = true;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                       count * sizeof(HANDLE), nullptr, nullptr))
            return std::unexpected(windowsError("cannot prepare the handle list", GetLastError()));
        return ok();
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }
    InheritList() = default;
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList() {
        if (initialized_) DeleteProcThreadAttributeList(get());
    }

  private:
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
};

}  // namespace

Result<ProcessOutput> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 const CancelToken* cancel) {
    if (program.empty()) return fail("cannot run a program without a name");
    auto resolved = resolveProgram(program);
    if (!resolved) return std::unexpected(resolved.error());
    const std::string what = fmt::format("cannot run {}", program);

    // Both pipe ends start non-inheritable; only the write end is then made
    // inheritable, and only the handle list decides what the child gets.
    Handle readEnd;
    Handle writeEnd;
    if (!CreatePipe(readEnd.out(), writeEnd.out(), nullptr, 0))
        return std::unexpected(windowsError(what, GetLastError()));
    if (!SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return std::unexpected(windowsError(what, GetLastError()));

    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul.valid()) return std::unexpected(windowsError(what, GetLastError()));

    HANDLE inherited[2] = {nul.get(), writeEnd.get()};
    InheritList inheritList;
    if (auto s = inheritList.init(inherited, 2); !s)
        return std::unexpected(Error(what + ": " + s.error().message));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.StartupInfo.hStdError = writeEnd.get();
    startup.lpAttributeList = inheritList.get();

    // The child and everything it starts run in a job of their own that
    // kills them all when its last handle closes: at the end of this call,
    // or when this process ends in any way. Jobs nest from Windows 8 on, so
    // this works also when the service manager runs tolm in a job.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return std::unexpected(windowsError(what, GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
        return std::unexpected(windowsError(what, GetLastError()));

    std::wstring commandLine = widen(windowsCommandLine(narrow(*resolved), args));
    PROCESS_INFORMATION info{};
    // No console window: as a service (or under one) a console child would
    // otherwise get a window of its own. Suspended until it is in the job, so
    // nothing it starts can escape.
    if (!CreateProcessW(resolved->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &startup.StartupInfo, &info))
        return std::unexpected(windowsError(what, GetLastError()));
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        DWORD err = GetLastError();
        TerminateProcess(process.get(), 1);
        return std::unexpected(windowsError(what, err));
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        DWORD err = GetLastError();
        TerminateJobObject(job.get(), 1);
        return std::unexpected(windowsError(what, err));
    }
    thread.reset();
    HANDLE jobHandle = job.get();
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
    if (cancel != nullptr)
        onCancel.emplace(cancel->stopToken(),
                         std::function<void()>([jobHandle] { TerminateJobObject(jobHandle, 1); }));
    // The token's deadline is part of the wait: a system thread-pool timer
    // ends the job when it passes (the read below cannot time out).
    // Closed (and its callback waited for) on every way out, before the job.
    struct TimerGuard {
        PTP_TIMER timer = nullptr;
        ~TimerGuard() {
            if (timer == nullptr) return;
            SetThreadpoolTimer(timer, nullptr, 0, 0);
            WaitForThreadpoolTimerCallbacks(timer, TRUE);
            CloseThreadpoolTimer(timer);
        }
    } deadlineGuard;
    PTP_TIMER& deadlineTimer = deadlineGuard.timer;
    if (cancel != nullptr && cancel->deadline()) {
        deadlineTimer = CreateThreadpoolTimer(
            [](PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
                TerminateJobObject(static_cast<HANDLE>(context), 1);
            },
            jobHandle, nullptr);
        if (deadlineTimer != nullptr) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *cancel->deadline() - std::chrono::steady_clock::now());
            // Relative due time, in negative units of 100 ns.
            LONGLONG due = -10000LL * std::max<LONGLONG>(left.count(), 0);
            FILETIME ft;
            ft.dwLowDateTime = static_cast<DWORD>(due & 0xFFFFFFFF);
            ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(due) >> 32);
            SetThreadpoolTimer(deadlineTimer, &ft, 0, 0);
        }
    }
    // Only the child may hold the write end now, so a broken pipe means it
    // (and anything it left running with the pipe) has finished writing.
    writeEnd.reset();
    nul.reset();

    ProcessOutput result;
    DWORD readError = 0;
    char buf[65536];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr)) {
            DWORD e = GetLastError();
            if (e != ERROR_BROKEN_PIPE) readError = e;
            break;
        }
        if (n == 0) break;
        result.output.append(buf, n);
    }
    readEnd.reset();

    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
        const DWORD err = GetLastError();
        return std::unexpected(windowsError(fmt::format("cannot wait for {}", program), err));
    }
    // Whatever the child left running ends with it.
    onCancel.reset();
    TerminateJobObject(job.get(), 1);
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode)) {
        const DWORD err = GetLastError();
        return std::unexpected(windowsError(fmt::format("cannot wait for {}", program), err));
    }
    if (readError != 0)
        return std::unexpected(
            windowsError(fmt::format("cannot read the output of {}", program), readError));
    result.exitCode = static_cast<int>(exitCode);
    return result;
}

}  // namespace tolm::platform
