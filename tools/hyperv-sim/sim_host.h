// The simulated Hyper-V host: host.json in the state folder, read and
// rewritten under an exclusive lock on host.lock, and the invocation record
// scripts.log. README.md in this folder documents the format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_console.h"
#include "sim_platform.h"

namespace hvsim {

using Json = nlohmann::ordered_json;

// A state folder that cannot be used: missing, unreadable or malformed
// host.json, a lock or write that fails. Ends the run with exit status 1.
class HostError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// UTF-8 text to a path and back; on Windows the path is wide, so non-ASCII
// names survive.
std::filesystem::path u8path(std::string_view utf8);
std::string pathText(const std::filesystem::path& path);

// Hyper-V compares VM names without regard to case. Only ASCII letters are
// folded here.
bool sameName(std::string_view a, std::string_view b);

// Wall-clock milliseconds since 1970: the instants stored in host.json must
// mean the same in every simulator process.
std::int64_t nowMs();

double numberOr(const Json& object, const char* key, double fallback);
std::string textOr(const Json& object, const char* key, std::string_view fallback);

// One locked read-modify-write of host.json. The constructor takes the lock,
// reads and checks the file and brings time-driven VM states up to date
// (Stopping -> Off, Starting -> Running); commit() writes the file back when
// anything changed and releases the lock. Destroying a session without
// commit() releases the lock and writes nothing. Keep a session short: never
// sleep or write export data while holding one.
class HostSession {
  public:
    explicit HostSession(const std::filesystem::path& folder);
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Every VM whose name matches `name`, in host order.
    std::vector<Json*> findVMs(std::string_view name);
    // All VMs in host order (empty array when the host has none).
    const Json& vms() const;
    // The drive entry for `letter`, or nullptr.
    const Json* findDrive(char letter) const;
    double sleepScale() const;
    // "powershell_start_seconds": how long every invocation waits before it
    // does anything, as PowerShell's start and the Hyper-V module's load do.
    double powerShellStartSeconds() const;
    // "console_code_page" and "ui_language", with their defaults.
    ConsoleSettings console() const;

    // The first failure entry that matches `command` and `subject` (a VM
    // name, a drive letter, or empty for the VM list). Counts one use of it
    // and drops it when its uses run out.
    std::optional<Json> takeFailure(std::string_view command, std::string_view subject);

    // Whether Hyper-V's management service does not answer this run
    // ("vmms_not_ready"): counts one of its `runs` down, starts its `seconds`
    // at the first run that sees them, and drops the member once neither
    // holds.
    bool takeNotReady();
    // "hyperv_module" (default true): false when the host has no Hyper-V
    // PowerShell module.
    bool hyperVModule() const;
    // The whole document, for commands that add or remove VMs or read host
    // members of their own (sim_restore.cpp). Call markChanged() after a change.
    Json& doc() { return doc_; }

    void markChanged() { changed_ = true; }
    void commit();

  private:
    std::filesystem::path folder_;
    std::unique_ptr<FileLock> lock_;
    Json doc_;
    bool changed_ = false;
};

// Appends one line to scripts.log: {"argv": [...], "script": <text or null>,
// "pid": n}. Takes the host lock so that lines of concurrent runs never mix.
void appendScriptLog(const std::filesystem::path& folder, const std::vector<std::string>& argv,
                     const std::optional<std::string>& script);

// The state words of Hyper-V's VMState: Running, Off, Stopping, Saved, Paused,
// Starting, Reset, Saving, Pausing, Resuming, FastSaved, FastSaving,
// Hibernated, ComponentServicing, each also with "Critical" appended (the
// VM's health is not OK, e.g. its storage is missing), and Other.
bool knownState(std::string_view word);
// The word without its "Critical" suffix: RunningCritical -> Running.
std::string_view baseState(std::string_view word);
// `base` with the suffix "Critical" when `word` has it: the health of a VM
// survives its state changes (RunningCritical shut down is OffCritical).
std::string withHealthOf(std::string_view base, std::string_view word);

// Brings a VM's state up to date at `now`. True when it changed.
bool settleVM(Json& vm, std::int64_t now);

}  // namespace hvsim
