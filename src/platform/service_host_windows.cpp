// The service framework over the Windows Service Control Manager (SCM).
//
// Timing rules of the SCM that shape this file:
//  - A control handler runs on the dispatcher's thread (the thread that called
//    StartServiceCtrlDispatcherW) and must return at once; while it blocks,
//    the SCM cannot deliver further controls and other services' controls can
//    time out. So the handler only records a stop request and reports
//    STOP_PENDING.
//  - While a state is pending the service must report progress before the
//    last wait hint runs out, with a larger checkpoint each time, or the SCM
//    decides the service hangs. ServiceMain's thread does that while the stop
//    hook runs on a thread of its own, and gives up waiting after one overall
//    bound so a hung hook cannot keep the service in STOP_PENDING for ever.
//  - The dispatcher returns once every service of the process has reported
//    STOPPED; run() returns after that.
#include "platform/service_host.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error_windows.h"
#include "platform/service_recovery_windows.h"
#include "platform/wide_windows.h"

namespace tolm::platform {

namespace {

using namespace std::chrono_literals;

// How often ServiceMain reports progress while the start-up or the stop hook
// runs, and the wait hint it gives the SCM for the next report.
constexpr auto kProgressPeriod = 1s;
constexpr DWORD kProgressHintMs = 5000;
constexpr DWORD kStartHintMs = 10000;

// An error of a call to the SCM: "<what>: <system text>", with the hint to
// elevate when access was denied.
Error scmError(const std::string& what, DWORD code) {
    return serviceManagerError(what, code, windowsErrorText(code));
}

constexpr const wchar_t* kEventLogKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr const wchar_t* kEventMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr DWORD kEventTypesSupported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

class ScHandle {
  public:
    explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
    ~ScHandle() {
        if (h_ != nullptr) CloseServiceHandle(h_);
    }
    ScHandle(ScHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    ScHandle& operator=(ScHandle&&) = delete;
    SC_HANDLE get() const { return h_; }

  private:
    SC_HANDLE h_;
};

Result<std::wstring> runningExecutable() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(windowsError("cannot find the running executable", GetLastError()));
        if (n < buf.size()) return std::wstring(buf.data(), n);
        if (buf.size() >= 32768)
            return fail("cannot find the running executable: the path is too long");
        buf.resize(buf.size() * 2);
    }
}

Result<std::wstring> fullPath(const std::wstring& path) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        const DWORD err = GetLastError();
        return fail(windowsError(fmt::format("cannot find {}", narrow(path)), err));
    }
    std::wstring out(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    if (n == 0 || n >= out.size()) {
        const DWORD err = GetLastError();
        return fail(windowsError(fmt::format("cannot find {}", narrow(path)), err));
    }
    out.resize(n);
    return out;
}

Result<ServiceStatus> mapState(DWORD state) {
    switch (state) {
        case SERVICE_RUNNING:
        case SERVICE_START_PENDING:
            return ServiceStatus::Running;
        case SERVICE_STOPPED:
        case SERVICE_STOP_PENDING:
        case SERVICE_PAUSED:
        case SERVICE_PAUSE_PENDING:
        case SERVICE_CONTINUE_PENDING:
            return ServiceStatus::Stopped;
        default:
            return failf("the service reports an unknown state {}", state);
    }
}

class WindowsServiceHost;

// The dispatcher gives ServiceMain no context, so the host being run is
// reached through this pointer. One service runs per process.
WindowsServiceHost* gRunningHost = nullptr;

// Console mode: set by the console control handler, waited on by run().
// Made once per process and never closed: the handler may still be running
// on the system's thread when run() returns.
HANDLE gConsoleStopRequested = nullptr;
HANDLE gConsoleStopDone = nullptr;
std::atomic<StopReason> gConsoleStopReason{StopReason::Stop};

BOOL WINAPI consoleControlHandler(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            gConsoleStopReason.store(StopReason::Stop);
            SetEvent(gConsoleStopRequested);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process is ended when this handler returns, so give the stop
            // hook a few seconds (the system allows about five) to finish;
            // that leaves no time to start a VM again, as at a shutdown.
            gConsoleStopReason.store(StopReason::Shutdown);
            SetEvent(gConsoleStopRequested);
            WaitForSingleObject(gConsoleStopDone, 4500);
            return TRUE;
        default:
            return FALSE;
    }
}

class WindowsServiceHost final : public ServiceHost {
  public:
    WindowsServiceHost(ServiceProgram* program, ServiceConfig config, std::wstring exe)
        : program_(program),
          config_(std::move(config)),
          name_(widen(config_.name)),
          exe_(std::move(exe)) {}

    ~WindowsServiceHost() override {
        if (HANDLE h = eventSource_.load(); h != nullptr) DeregisterEventSource(h);
    }

    Status install() override {
        auto scm = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
        if (!scm) return fail(scm.error());
        std::wstring binaryPath = L"\"" + exe_ + L"\"";
        std::wstring display = widen(config_.displayName);
        ScHandle svc(
            CreateServiceW(scm->get(), name_.c_str(), display.c_str(),
                           SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | DELETE,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                           binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (svc.get() == nullptr) {
            DWORD err = GetLastError();
            if (err == ERROR_SERVICE_EXISTS) return fail("the service already exists");
            return fail(scmError(fmt::format("cannot create the service {}", config_.name), err));
        }
        // A half-made registration would block the next install, so any later
        // failure removes the service again.
        std::wstring description = widen(config_.description);
        SERVICE_DESCRIPTIONW desc{description.data()};
        if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
            DWORD err = GetLastError();
            DeleteService(svc.get());
            return fail(windowsError("cannot set the service description", err));
        }
        if (auto st = registerRecoveryActions(svc.get(), name_, config_.recovery); !st) {
            DeleteService(svc.get());
            return st;
        }
        if (auto st = registerEventSource(); !st) {
            DeleteService(svc.get());
            return st;
        }
        return ok();
    }

    Status uninstall() override {
        auto scm = openManager(SC_MANAGER_CONNECT);
        if (!scm) return fail(scm.error());
        {
            auto svc = openService(scm->get(), DELETE);
            if (!svc) return fail(svc.error());
            if (!DeleteService(svc->get())) {
                const DWORD err = GetLastError();
                return fail(
                    scmError(fmt::format("cannot remove the service {}", config_.name), err));
            }
        }  // this handle closed: it would keep the entry alive
        waitUntilRemoved(scm->get());
        std::wstring key = std::wstring(kEventLogKey) + name_;
        LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            return fail(windowsError("the service was removed, but not its event-log source", rc));
        return ok();
    }

    Status start() override {
        auto scm = openManager(SC_MANAGER_CONNECT);
        if (!scm) return fail(scm.error());
        auto svc =
            openService(scm->get(), SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
        if (!svc) return fail(svc.error());
        if (!StartServiceW(svc->get(), 0, nullptr)) {
            const DWORD err = GetLastError();
            return fail(scmError(fmt::format("cannot start the service {}", config_.name), err));
        }

        // The service reports START_PENDING until its start-up checks are
        // done; wait for RUNNING or STOPPED, polling at a tenth of its wait
        // hint, kept between a quarter second and two seconds.
        auto deadline = std::chrono::steady_clock::now() + kStartWait;
        for (;;) {
            SERVICE_STATUS_PROCESS sp{};
            if (auto st = queryStatus(svc->get(), sp); !st) return st;
            if (sp.dwCurrentState == SERVICE_RUNNING) return ok();
            if (sp.dwCurrentState == SERVICE_STOPPED) {
                DWORD code = sp.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                                 ? sp.dwServiceSpecificExitCode
                                 : sp.dwWin32ExitCode;
                return fail(startupStoppedText(static_cast<int>(code), logPathOf(svc->get())));
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return fail(startupTimedOutText(logPathOf(svc->get())));
            std::this_thread::sleep_for(pollWait(sp.dwWaitHint, deadline - now));
        }
    }

    Status stop() override {
        auto scm = openManager(SC_MANAGER_CONNECT);
        if (!scm) return fail(scm.error());
        auto svc = openService(scm->get(), SERVICE_STOP | SERVICE_QUERY_STATUS);
        if (!svc) return fail(svc.error());
        SERVICE_STATUS ss{};
        if (!ControlService(svc->get(), SERVICE_CONTROL_STOP, &ss)) {
            const DWORD err = GetLastError();
            return fail(scmError(fmt::format("cannot stop the service {}", config_.name), err));
        }

        // Poll at a tenth of the service's wait hint, kept between a quarter
        // second and two seconds, as the SCM documentation advises.
        auto deadline = std::chrono::steady_clock::now() + kStopWait;
        for (;;) {
            SERVICE_STATUS_PROCESS sp{};
            if (auto st = queryStatus(svc->get(), sp); !st) return st;
            if (sp.dwCurrentState == SERVICE_STOPPED) return ok();
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return failf("the service {} did not stop within {} seconds", config_.name,
                             kStopWait.count());
            std::this_thread::sleep_for(pollWait(sp.dwWaitHint, deadline - now));
        }
    }

    Result<ServiceStatus> status() override {
        auto scm = openManager(SC_MANAGER_CONNECT);
        if (!scm) return fail(scm.error());
        auto svc = openService(scm->get(), SERVICE_QUERY_STATUS);
        if (!svc) return fail(svc.error());
        SERVICE_STATUS_PROCESS sp{};
        if (auto st = queryStatus(svc->get(), sp); !st) return fail(st.error());
        return mapState(sp.dwCurrentState);
    }

    Result<int> run() override {
        if (program_ == nullptr) return fail("the service has no program to run");
        if (gRunningHost != nullptr) return fail("the service is already running in this process");
        stopRequested_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (stopRequested_ == nullptr)
            return fail(windowsError("cannot create an event", GetLastError()));
        gRunningHost = this;
        SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &WindowsServiceHost::serviceMain},
                                        {nullptr, nullptr}};
        Result<int> result = 0;
        if (StartServiceCtrlDispatcherW(table)) {
            result = runResult_;
        } else {
            DWORD err = GetLastError();
            if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
                result = runInConsole();
            else
                result = fail(windowsError("cannot connect to the service manager", err));
        }
        gRunningHost = nullptr;
        CloseHandle(stopRequested_);
        stopRequested_ = nullptr;
        return result;
    }

    Result<bool> ensureRecoveryActions() override {
        if (!underManager_.load() || config_.recovery.restarts <= 0) return false;
        auto scm = openManager(SC_MANAGER_CONNECT);
        if (!scm) return fail(scm.error());
        auto svc =
            openService(scm->get(), SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_CONFIG);
        if (!svc) return fail(svc.error());
        auto present = hasRecoveryActions(svc->get(), name_);
        if (!present) return fail(present.error());
        if (*present) return false;
        if (auto st = registerRecoveryActions(svc->get(), name_, config_.recovery); !st)
            return fail(st.error());
        return true;
    }

    Status openSystemLogger() override {
        if (eventSource_.load() != nullptr) return ok();
        HANDLE h = RegisterEventSourceW(nullptr, name_.c_str());
        if (h == nullptr) return fail(windowsError("cannot open the event log", GetLastError()));
        eventSource_.store(h);
        return ok();
    }

    // One insertion string: the message file (EventCreate.exe) shows it as
    // given for event IDs 1 to 1000.
    Status reportEvent(EventType type, int id, const std::string& text) override {
        HANDLE source = eventSource_.load();
        if (source == nullptr) return ok();
        WORD kind = type == EventType::Error     ? EVENTLOG_ERROR_TYPE
                    : type == EventType::Warning ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
        std::wstring wide = widen(text);
        LPCWSTR strings[1] = {wide.c_str()};
        if (!ReportEventW(source, kind, 0, static_cast<DWORD>(id), nullptr, 1, 0, strings, nullptr))
            return fail(windowsError("cannot write to the event log", GetLastError()));
        return ok();
    }

  private:
    Result<ScHandle> openManager(DWORD access) const {
        SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
        if (h == nullptr) {
            const DWORD err = GetLastError();
            return fail(scmError("cannot open the service manager", err));
        }
        return ScHandle(h);
    }

    Status queryStatus(SC_HANDLE svc, SERVICE_STATUS_PROCESS& sp) const {
        DWORD needed = 0;
        if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp),
                                  sizeof sp, &needed)) {
            const DWORD err = GetLastError();
            return fail(scmError(fmt::format("cannot query the service {}", config_.name), err));
        }
        return ok();
    }

    // A tenth of the service's wait hint, kept between a quarter second and
    // two seconds and within what is left of the caller's wait.
    static std::chrono::milliseconds pollWait(DWORD waitHintMs,
                                              std::chrono::steady_clock::duration left) {
        auto wait = std::chrono::milliseconds(waitHintMs / 10);
        if (wait < 250ms) wait = 250ms;
        if (wait > 2s) wait = 2s;
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(left);
        return wait < rest ? wait : rest;
    }

    // The full path of the log file beside the registered executable (the
    // one the service manager starts), or beside this handle's executable
    // when the registration cannot be read.
    std::string logPathOf(SC_HANDLE svc) const {
        std::wstring exe = exe_;
        DWORD needed = 0;
        QueryServiceConfigW(svc, nullptr, 0, &needed);
        if (needed > 0) {
            std::vector<BYTE> buf(needed);
            auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
            if (QueryServiceConfigW(svc, qc, needed, &needed) && qc->lpBinaryPathName != nullptr) {
                std::wstring image = qc->lpBinaryPathName;
                if (image.size() >= 2 && image.front() == L'"') {
                    size_t close = image.find(L'"', 1);
                    if (close != std::wstring::npos) exe = image.substr(1, close - 1);
                } else if (!image.empty()) {
                    exe = image;
                }
            }
        }
        size_t slash = exe.find_last_of(L"\\/");
        std::wstring folder = slash == std::wstring::npos ? L"." : exe.substr(0, slash);
        std::wstring rel = widen(config_.logFile);
        for (auto& c : rel) {
            if (c == L'/') c = L'\\';
        }
        return narrow(folder + L"\\" + rel);
    }

    // DeleteService only marks the service for deletion: the manager removes
    // it once every handle to it is closed, the one of the service's own
    // process among them, which may still be ending after it reported
    // STOPPED. Until then an install of the same name fails ("marked for
    // delete"), so uninstall waits for the removal, within a bound; past it
    // the removal still happens when the last handle closes.
    void waitUntilRemoved(SC_HANDLE scm) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            SC_HANDLE h = OpenServiceW(scm, name_.c_str(), SERVICE_QUERY_STATUS);
            if (h == nullptr) return;  // gone (or no longer ours to see)
            CloseServiceHandle(h);
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    Result<ScHandle> openService(SC_HANDLE scm, DWORD access) const {
        SC_HANDLE h = OpenServiceW(scm, name_.c_str(), access);
        if (h == nullptr) {
            DWORD err = GetLastError();
            if (err == ERROR_SERVICE_DOES_NOT_EXIST) return fail(kServiceNotInstalled);
            return fail(scmError(fmt::format("cannot open the service {}", config_.name), err));
        }
        return ScHandle(h);
    }

    Status registerEventSource() const {
        std::wstring keyPath = std::wstring(kEventLogKey) + name_;
        HKEY key = nullptr;
        LSTATUS rc =
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS)
            return fail(windowsError("cannot register the event-log source", rc));
        std::wstring file = kEventMessageFile;
        rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
        if (rc == ERROR_SUCCESS) {
            DWORD types = kEventTypesSupported;
            rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&types), sizeof types);
        }
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) {
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str());
            return fail(windowsError("cannot register the event-log source", rc));
        }
        return ok();
    }

    static ReportedState reportedStateOf(DWORD state) {
        switch (state) {
            case SERVICE_START_PENDING:
                return ReportedState::StartPending;
            case SERVICE_RUNNING:
                return ReportedState::Running;
            case SERVICE_STOP_PENDING:
                return ReportedState::StopPending;
            default:
                return ReportedState::Stopped;
        }
    }

    // Serialises status reports from ServiceMain's thread and the handler,
    // and keeps them in order: once the handler reported STOP_PENDING, a
    // START_PENDING or RUNNING of the loop that came after it is dropped.
    void reportState(DWORD state, DWORD waitHintMs = 0, DWORD exitCode = NO_ERROR) {
        std::lock_guard lock(statusMu_);
        const ReportedState next = reportedStateOf(state);
        if (!mayReportAfter(lastReported_, next)) return;
        lastReported_ = next;
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        if (state != status_.dwCurrentState) checkPoint_ = 0;
        status_.dwCurrentState = state;
        // A stop or shutdown is taken during the start-up too: the lifecycle
        // gives a start-up up for it.
        status_.dwControlsAccepted = state == SERVICE_RUNNING || state == SERVICE_START_PENDING
                                         ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                                         : 0;
        if (exitCode == NO_ERROR) {
            status_.dwWin32ExitCode = NO_ERROR;
            status_.dwServiceSpecificExitCode = 0;
        } else {
            status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            status_.dwServiceSpecificExitCode = exitCode;
        }
        bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        status_.dwCheckPoint = pending ? ++checkPoint_ : 0;
        status_.dwWaitHint = pending ? waitHintMs : 0;
        if (statusHandle_ != nullptr) SetServiceStatus(statusHandle_, &status_);
    }

    static DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
        auto* self = static_cast<WindowsServiceHost*>(context);
        switch (control) {
            case SERVICE_CONTROL_STOP:
            case SERVICE_CONTROL_SHUTDOWN:
                // At a shutdown the backup in progress is ended, but a VM is
                // not started again on a host that is going down.
                if (control == SERVICE_CONTROL_SHUTDOWN)
                    self->stopReason_.store(StopReason::Shutdown);
                self->reportState(SERVICE_STOP_PENDING, kProgressHintMs);
                SetEvent(self->stopRequested_);
                return NO_ERROR;
            case SERVICE_CONTROL_INTERROGATE:
                return NO_ERROR;
            default:
                return ERROR_CALL_NOT_IMPLEMENTED;
        }
    }

    static void WINAPI serviceMain(DWORD, LPWSTR*) {
        WindowsServiceHost* self = gRunningHost;
        if (self != nullptr) self->serveUnderManager();
    }

    void serveUnderManager() {
        statusHandle_ =
            RegisterServiceCtrlHandlerExW(name_.c_str(), &WindowsServiceHost::controlHandler, this);
        if (statusHandle_ == nullptr) {
            runResult_ =
                fail(windowsError("cannot register the service control handler", GetLastError()));
            return;
        }
        underManager_.store(true);
        // The service manager's side of the lifecycle: START_PENDING and
        // STOP_PENDING with a larger checkpoint at every report, RUNNING, and
        // the stop and shutdown controls as stop requests.
        class Adapter final : public LifecycleHost {
          public:
            explicit Adapter(WindowsServiceHost& host) : host_(host) {}
            void reportStarting() override {
                host_.reportState(SERVICE_START_PENDING, kStartHintMs);
            }
            void reportRunning() override { host_.reportState(SERVICE_RUNNING); }
            void reportStopping() override {
                host_.reportState(SERVICE_STOP_PENDING, kProgressHintMs);
            }
            std::optional<StopReason> waitForStopRequest(
                std::optional<std::chrono::milliseconds> limit) override {
                DWORD ms = limit ? static_cast<DWORD>(limit->count()) : INFINITE;
                if (WaitForSingleObject(host_.stopRequested_, ms) != WAIT_OBJECT_0)
                    return std::nullopt;
                return host_.stopReason_.load();
            }

          private:
            WindowsServiceHost& host_;
        };
        Adapter adapter(*this);
        runResult_ = runServiceLifecycle(*program_, adapter, {kProgressPeriod, kStopHookBound});
        DWORD exitCode = !runResult_ ? 1 : static_cast<DWORD>(*runResult_);
        reportState(SERVICE_STOPPED, 0, exitCode);
    }

    Result<int> runInConsole() {
        if (gConsoleStopRequested == nullptr)
            gConsoleStopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (gConsoleStopDone == nullptr)
            gConsoleStopDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (gConsoleStopRequested == nullptr || gConsoleStopDone == nullptr)
            return fail(windowsError("cannot create an event", GetLastError()));
        ResetEvent(gConsoleStopRequested);
        ResetEvent(gConsoleStopDone);
        if (!SetConsoleCtrlHandler(&consoleControlHandler, TRUE))
            return fail(windowsError("cannot install the Ctrl+C handler", GetLastError()));

        // The console's side of the lifecycle: nothing to report, and Ctrl+C
        // (or the console closing) as the stop request.
        class Adapter final : public LifecycleHost {
          public:
            void reportStarting() override {}
            void reportRunning() override {}
            void reportStopping() override {}
            std::optional<StopReason> waitForStopRequest(
                std::optional<std::chrono::milliseconds> limit) override {
                DWORD ms = limit ? static_cast<DWORD>(limit->count()) : INFINITE;
                if (WaitForSingleObject(gConsoleStopRequested, ms) != WAIT_OBJECT_0)
                    return std::nullopt;
                return gConsoleStopReason.load();
            }
        };
        Adapter adapter;
        Result<int> result =
            runServiceLifecycle(*program_, adapter, {kProgressPeriod, kStopHookBound});
        SetEvent(gConsoleStopDone);
        SetConsoleCtrlHandler(&consoleControlHandler, FALSE);
        return result;
    }

    ServiceProgram* program_;
    ServiceConfig config_;
    std::wstring name_;
    std::wstring exe_;
    std::atomic<HANDLE> eventSource_{nullptr};

    // Used only while run() serves under the SCM.
    HANDLE stopRequested_ = nullptr;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    std::mutex statusMu_;
    SERVICE_STATUS status_{};
    DWORD checkPoint_ = 0;
    std::optional<ReportedState> lastReported_;  // guarded by statusMu_
    std::atomic<StopReason> stopReason_{StopReason::Stop};
    std::atomic<bool> underManager_{false};  // run() serves under the SCM
    Result<int> runResult_ = 0;
};

}  // namespace

Result<std::unique_ptr<ServiceHost>> ServiceHost::create(ServiceProgram* program,
                                                         ServiceConfig config) {
    std::wstring exe;
    if (config.executablePath.empty()) {
        auto running = runningExecutable();
        if (!running) return fail(running.error());
        exe = *running;
    } else {
        auto full = fullPath(widen(config.executablePath));
        if (!full) return fail(full.error());
        exe = *full;
    }
    return std::unique_ptr<ServiceHost>(
        new WindowsServiceHost(program, std::move(config), std::move(exe)));
}

}  // namespace tolm::platform
