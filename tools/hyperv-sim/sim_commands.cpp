#include "sim_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "sim_console.h"
#include "sim_host.h"
#include "sim_platform.h"
#include "sim_restore.h"

namespace hvsim {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::size_t kConfigBytes = 4096;
// The width of the console that a child started without a window gets; the
// console host breaks longer lines so that each holds at most one less.
constexpr std::size_t kConsoleWidth = 120;
// A script line longer than this is shown cut, with "... ", in a record's
// position lines.
constexpr std::size_t kShownScriptLine = 69;

std::size_t codePoints(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The byte offset of each character of `text`, and its size at the end.
std::vector<std::size_t> characterStarts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(text.size());
    return starts;
}

// `line` broken as the console host breaks it: pieces of at most
// kConsoleWidth - 1 characters, each break at the last blank that fits
// (the blank itself dropped), a word longer than a line cut where it must.
void appendWrapped(std::vector<std::string>& lines, std::string_view line) {
    const std::size_t most = kConsoleWidth - 1;
    while (codePoints(line) > most) {
        const std::vector<std::size_t> at = characterStarts(line);
        const std::size_t limit = at[most];  // byte offset of the first character that does not fit
        std::size_t blank = line.rfind(' ', limit);
        if (blank == std::string_view::npos || blank == 0) {
            lines.emplace_back(line.substr(0, limit));
            line.remove_prefix(limit);
        } else {
            lines.emplace_back(line.substr(0, blank));
            line.remove_prefix(blank + 1);
        }
    }
    lines.emplace_back(line);
}

// Every line end as \r\n.
[[maybe_unused]] std::string crlf(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// What Hyper-V's cmdlets say while its management service (vmms) is not
// running, e.g. at boot before it has started (public logs of real hosts).
constexpr const char* kManagementServiceMessage =
    "Hyper-V encountered an error trying to access an object on computer 'localhost' because the "
    "object was not found. The object might have been deleted. Verify that the Virtual Machine "
    "Management service on the computer is running.";

void sleepSeconds(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The cmdlet each failure command stands for, and the category and error id
// Hyper-V and WMI report with their failures.
struct CmdletInfo {
    const char* cmdlet;
    const char* className;
};

CmdletInfo cmdletFor(ScriptKind kind) {
    switch (kind) {
        case ScriptKind::Shutdown:
            return {"Stop-VM", "StopVM"};
        case ScriptKind::Export:
            return {"Export-VM", "ExportVM"};
        case ScriptKind::Start:
            return {"Start-VM", "StartVM"};
        case ScriptKind::Drive:
            return {"Get-WmiObject", "GetWmiObjectCommand"};
        case ScriptKind::Save:
            return {"Save-VM", "SaveVM"};
        case ScriptKind::Outage:
            return {"Checkpoint-VM", "CheckpointVM"};
        case ScriptKind::ListCheckpoints:
            return {"Get-VMSnapshot", "GetVMSnapshot"};
        case ScriptKind::ExportCheckpoint:
            return {"Export-VMSnapshot", "ExportVMSnapshot"};
        case ScriptKind::RemoveCheckpoint:
            return {"Remove-VMSnapshot", "RemoveVMSnapshot"};
        case ScriptKind::State:
        case ScriptKind::Wait:
        case ScriptKind::List:
            break;
    }
    return {"Get-VM", "GetVM"};
}

class Runner {
  public:
    Runner(const Script& script, std::string_view text, const fs::path& folder)
        : s_(script), text_(text), folder_(folder) {}

    int run() {
        if (int code = notReady(); code != 0) return code;
        switch (s_.kind) {
            case ScriptKind::State:
                return state();
            case ScriptKind::Shutdown:
                return shutdown();
            case ScriptKind::Wait:
                return waitUntilOff();
            case ScriptKind::Export:
                return exportVM();
            case ScriptKind::Start:
                return start();
            case ScriptKind::List:
                return list();
            case ScriptKind::Drive:
                return drive();
            case ScriptKind::Save:
                return save();
            case ScriptKind::Outage:
                return outage();
            case ScriptKind::ListCheckpoints:
                return listCheckpoints();
            case ScriptKind::ExportCheckpoint:
                return exportVM();
            case ScriptKind::RemoveCheckpoint:
                return removeCheckpoint();
        }
        return 1;
    }

  private:
    // Where the cmdlet call sits in the script, for the error's position lines.
    std::pair<size_t, size_t> cmdletSpan() const {
        const char* name = cmdletFor(s_.kind).cmdlet;
        size_t at = text_.find(name);
        if (at == std::string_view::npos) at = 0;
        size_t end = text_.size();
        if (s_.kind == ScriptKind::State) end = text_.size() - std::strlen(").State");
        if (s_.kind == ScriptKind::Wait) end = text_.find(").State", at);
        if (s_.kind == ScriptKind::List) end = at + std::strlen(name);
        if (s_.kind == ScriptKind::ListCheckpoints) end = text_.find(" |");
        if (s_.kind == ScriptKind::Drive) end = text_.find(" |");
        return {at, end > at ? end - at : 1};
    }

    ErrorRecord cmdletError(std::string message, std::string category, std::string errorId) const {
        auto [at, length] = cmdletSpan();
        return ErrorRecord{cmdletFor(s_.kind).cmdlet, std::move(message), at, length,
                           std::move(category),       std::move(errorId)};
    }

    std::string qualifiedId(const char* id) const {
        const char* ns = s_.kind == ScriptKind::Drive ? "Microsoft.PowerShell.Commands"
                                                      : "Microsoft.HyperV.PowerShell.Commands";
        return fmt::format("{},{}.{}", id, ns, cmdletFor(s_.kind).className);
    }

    // Get-VM reports the name as an invalid argument; the cmdlets that take
    // the VM by -Name (Stop-VM, Start-VM, Export-VM, Save-VM) report that
    // the object was not found.
    std::string notFound() const {
        const char* cmdlet = cmdletFor(s_.kind).cmdlet;
        const bool getVM =
            std::strcmp(cmdlet, "Get-VM") == 0 || std::strcmp(cmdlet, "Get-VMSnapshot") == 0;
        ErrorRecord r = cmdletError(
            fmt::format("Hyper-V was unable to find a virtual machine with name \"{}\".", s_.vm),
            getVM ? fmt::format("InvalidArgument: ({}:String) [{}], VirtualizationException", s_.vm,
                                cmdlet)
                  : fmt::format("ObjectNotFound: (:) [{}], VirtualizationException", cmdlet),
            qualifiedId(getVM ? "InvalidParameter" : "ObjectNotFound"));
        return renderError(text_, r);
    }

    std::string invalidState(const std::string& vm) const {
        ErrorRecord r =
            cmdletError(fmt::format("'{}' failed to change state.\nThe operation cannot be "
                                    "performed while the object is in its "
                                    "current state.",
                                    vm),
                        fmt::format("InvalidOperation: (:) [{}], VirtualizationException",
                                    cmdletFor(s_.kind).cmdlet),
                        qualifiedId("InvalidState"));
        return renderError(text_, r);
    }

    // Hyper-V's management service does not answer (yet): every Hyper-V
    // cmdlet fails with Hyper-V's ObjectNotFound error, before any injected
    // failure and without touching the host. The drive query (WMI) is not
    // Hyper-V's and answers. 0 when the service answers.
    // A host without Hyper-V's PowerShell module ("hyperv_module": false)
    // knows no Hyper-V cmdlet: PowerShell's CommandNotFoundException.
    int notReady() const {
        if (s_.kind == ScriptKind::Drive) return 0;
        HostSession host(folder_);
        const bool noModule = !host.hyperVModule();
        const bool notReady = !noModule && host.takeNotReady();
        host.commit();
        const char* cmdlet = cmdletFor(s_.kind).cmdlet;
        if (noModule) {
            const size_t at = cmdletSpan().first;
            writeStderr(renderError(
                text_,
                ErrorRecord{
                    cmdlet,
                    fmt::format("The term '{}' is not recognized as the name of a cmdlet, "
                                "function, script file, or operable program. Check the "
                                "spelling of the name, or if a path was included, verify "
                                "that the path is correct and try again.",
                                cmdlet),
                    at, std::strlen(cmdlet),
                    fmt::format("ObjectNotFound: ({}:String) [], CommandNotFoundException", cmdlet),
                    "CommandNotFoundException"}));
            return 1;
        }
        if (!notReady) return 0;
        writeStderr(renderError(
            text_,
            cmdletError(kManagementServiceMessage,
                        fmt::format("ObjectNotFound: (:) [{}], VirtualizationException", cmdlet),
                        qualifiedId("ObjectNotFound"))));
        return 1;
    }

    // A matching failure entry: its output, then the error record (unless it
    // exits 0 without a message, which makes it a plain output override).
    // `checkpoint`: the production checkpoint of a live export failed.
    int injected(const Json& failure, bool checkpoint = false) const {
        std::string output = textOr(failure, "output", "");
        long long exitCode = failure.contains("exit") ? failure["exit"].get<long long>() : 1;
        bool hasMessage = failure.contains("message");
        std::string subject = s_.kind == ScriptKind::Drive ? std::string(1, s_.drive) : s_.vm;
        std::string message;
        std::string category = "NotSpecified: (:) [{}], VirtualizationException";
        std::string id = "OperationFailed";
        switch (s_.kind) {
            case ScriptKind::State:
            case ScriptKind::Wait:
            case ScriptKind::List:
                message = kManagementServiceMessage;
                category = "ObjectNotFound: (:) [{}], VirtualizationException";
                id = "ObjectNotFound";
                break;
            case ScriptKind::Shutdown:
                message = fmt::format(
                    "'{}' failed to change state.\nThe operation cannot be performed while the "
                    "object is in its current state.",
                    subject);
                category = "InvalidOperation: (:) [{}], VirtualizationException";
                id = "InvalidState";
                break;
            case ScriptKind::Export:
                message =
                    "Failed to copy file during export.\nThere is not enough space on the disk. "
                    "(0x80070070)";
                break;
            case ScriptKind::Start:
                message = fmt::format(
                    "'{}' failed to start.\nNot enough memory in the system to start the virtual "
                    "machine {}.",
                    subject, subject);
                category = "OutOfResources: (:) [{}], VirtualizationException";
                id = "OutOfMemory";
                break;
            case ScriptKind::Drive:
                message = "Access denied ";
                category = "InvalidOperation: (:) [{}], ManagementException";
                id = "GetWMIManagementException";
                break;
            case ScriptKind::Save:
                message = fmt::format(
                    "'{}' failed to change state.\nThe operation cannot be performed while the "
                    "object is in its current state.",
                    subject);
                category = "InvalidOperation: (:) [{}], VirtualizationException";
                id = "InvalidState";
                break;
            case ScriptKind::ListCheckpoints:
                message =
                    "Hyper-V encountered an error trying to access an object on computer "
                    "'localhost' because the object was not found. The object might have been "
                    "deleted. Verify that the Virtual Machine Management service on the computer "
                    "is running.";
                category = "ObjectNotFound: (:) [{}], VirtualizationException";
                id = "ObjectNotFound";
                break;
            case ScriptKind::ExportCheckpoint:
                message =
                    "Failed to copy file during export.\nThere is not enough space on the disk. "
                    "(0x80070070)";
                break;
            case ScriptKind::RemoveCheckpoint:
                message = fmt::format(
                    "Checkpoint operation failed.\n'{}' could not remove the checkpoint '{}'. "
                    "(Virtual machine ID {})\nThe operation cannot be performed while the object "
                    "is in its current state.",
                    subject, s_.checkpoint, guidFor(subject));
                break;
            case ScriptKind::Outage:
                message = checkpointFailure(subject, false);
                break;
        }
        if (checkpoint) {
            message = fmt::format(
                "'{}' could not initiate a checkpoint operation.\nProduction checkpoints cannot "
                "be created for '{}'. (Virtual machine ID {})\nThe guest's Volume Shadow Copy "
                "Service or its integration services did not answer.",
                subject, subject, guidFor(subject));
            category = "NotSpecified: (:) [{}], VirtualizationException";
            id = "OperationFailed";
        }
        if (hasMessage) message = failure["message"].get<std::string>();
        if (!output.empty()) writeStdout(output);
        if (exitCode != 0 || hasMessage) {
            std::string cat = fmt::format(fmt::runtime(category), cmdletFor(s_.kind).cmdlet);
            writeStderr(renderError(text_, cmdletError(message, cat, qualifiedId(id.c_str()))));
        }
        return static_cast<int>(exitCode);
    }

    int state() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("state", s_.vm)) {
            host.commit();
            return injected(*f);
        }
        std::vector<Json*> found = host.findVMs(s_.vm);
        std::string out;
        for (Json* vm : found) out += textOr(*vm, "state", "Off") + "\r\n";
        host.commit();
        if (found.empty()) {
            writeStderr(notFound());
            return 1;
        }
        writeStdout(out);
        return 0;
    }

    // An injected failure of Stop-VM -Force that says the VM turns off all
    // the same: every VM of the name is Off.
    static void turnOffIfFailureSays(HostSession& host, const Json& f, const std::string& name) {
        if (!(f.contains("turns_off") && f["turns_off"].get<bool>())) return;
        for (Json* vm : host.findVMs(name)) {
            std::string st = textOr(*vm, "state", "Off");
            vm->erase("running_at_ms");
            vm->erase("off_at_ms");
            (*vm)["state"] = withHealthOf("Off", st);
            host.markChanged();
        }
    }

    static std::string alreadyOffWarning(const std::string& name) {
        return fmt::format("WARNING: The virtual machine '{}' is already in the desired state.\n",
                           name);
    }

    // The base states Stop-VM -Force changes.
    static bool stoppable(std::string_view base) {
        return base == "Running" || base == "Saved" || base == "Paused" || base == "FastSaved" ||
               base == "Hibernated";
    }

    // Stops `vm` (a stoppable base state, the state `st`) at `now` as Stop-VM
    // -Force does: a running guest with a shutdown service and a shutdown
    // delay (or one that never goes off) is Stopping, the rest Off at once.
    // Returns when the VM is off, if Stop-VM waits for it; 0 otherwise.
    static std::int64_t beginStop(Json& vm, const std::string& st, std::int64_t now) {
        const std::string_view base = baseState(st);
        vm.erase("running_at_ms");
        vm.erase("off_at_ms");
        const double seconds = numberOr(vm, "shutdown_seconds", 0);
        const bool neverOff = vm.contains("never_off") && vm["never_off"].get<bool>();
        // Without a shutdown service in the guest, -Force turns it off at once.
        const bool service =
            !(vm.contains("shutdown_service") && !vm["shutdown_service"].get<bool>());
        if (base == "Running" && service && (neverOff || seconds > 0)) {
            vm["state"] = withHealthOf("Stopping", st);
            if (!neverOff)
                vm["off_at_ms"] = now + static_cast<std::int64_t>(std::llround(seconds * 1000));
        } else {
            // Running with no delay, and -Force turns Saved and Paused off too.
            vm["state"] = withHealthOf("Off", st);
        }
        const bool async = vm.contains("stop_async") && vm["stop_async"].get<bool>();
        if (async || !vm.contains("off_at_ms")) return 0;
        return vm["off_at_ms"].get<std::int64_t>();
    }

    int shutdown() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("shutdown", s_.vm)) {
            // With -Force, a guest shutdown that fails is followed by a
            // turn-off: the error is written and the VM is Off all the same.
            turnOffIfFailureSays(host, *f, s_.vm);
            host.commit();
            return injected(*f);
        }
        std::vector<Json*> found = host.findVMs(s_.vm);
        std::int64_t now = nowMs();
        std::int64_t offAt = now;  // when every VM that blocks this Stop-VM is off
        std::string warnings;
        std::string errors;
        for (Json* vm : found) {
            const std::string st = textOr(*vm, "state", "Off");
            const std::string_view base = baseState(st);
            const std::string name = (*vm)["name"].get<std::string>();
            if (base == "Off") {
                // Hyper-V's Stop-VM warns and succeeds for a VM already off.
                warnings += alreadyOffWarning(name);
                continue;
            }
            if (!stoppable(base)) {
                // Stopping, Starting, and the other states on their way
                // somewhere: the state cannot be changed now.
                errors += invalidState(name);
                continue;
            }
            offAt = std::max(offAt, beginStop(*vm, st, now));
            host.markChanged();
        }
        host.commit();
        if (found.empty()) {
            writeStderr(notFound());
            return 1;
        }
        if (!warnings.empty()) writeStdout(crlf(warnings));
        if (offAt > now) {
            // Stop-VM returns once the VM is off, as Hyper-V's does; the
            // session after the pause records Off for readers of host.json.
            sleepSeconds(static_cast<double>(offAt - nowMs()) / 1000.0);
            HostSession after(folder_);
            after.commit();
        }
        if (!errors.empty()) {
            writeStderr(errors);
            return 1;
        }
        return 0;
    }

    int save() {
        std::string errors;
        {
            HostSession host(folder_);
            if (auto f = host.takeFailure("save", s_.vm)) {
                host.commit();
                return injected(*f);
            }
            std::vector<Json*> found = host.findVMs(s_.vm);
            if (found.empty()) {
                host.commit();
                writeStderr(notFound());
                return 1;
            }
            for (Json* vm : found) {
                std::string st = textOr(*vm, "state", "Off");
                std::string_view base = baseState(st);
                if (base == "Saved") continue;
                if (base != "Running" && base != "Paused") {
                    errors += invalidState((*vm)["name"].get<std::string>());
                    continue;
                }
                (*vm)["state"] = withHealthOf("Saved", st);
                host.markChanged();
            }
            host.commit();
        }
        if (!errors.empty()) {
            writeStderr(errors);
            return 1;
        }
        return 0;
    }

    int waitUntilOff() {
        double scale = 1.0;
        {
            HostSession host(folder_);
            scale = host.sleepScale();
            if (auto f = host.takeFailure("wait", s_.vm)) {
                host.commit();
                return injected(*f);
            }
            host.commit();
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s_.seconds);
        for (;;) {
            bool allOff = false;
            bool missing = false;
            {
                HostSession host(folder_);
                std::vector<Json*> found = host.findVMs(s_.vm);
                missing = found.empty();
                allOff = !missing;
                for (Json* vm : found) {
                    std::string st = textOr(*vm, "state", "Off");
                    if (st != "Off" && st != "OffCritical") allOff = false;
                }
                host.commit();
            }
            // Like PowerShell: Get-VM's error does not stop the loop, and
            // $null -notin 'Off','OffCritical' holds, so a missing VM runs
            // into the deadline.
            if (missing) writeStderr(notFound());
            if (allOff) return 0;
            if (std::chrono::steady_clock::now() >= deadline) {
                size_t end = text_.find(" };", s_.throwOffset);
                ErrorRecord r{"",
                              s_.throwMessage,
                              s_.throwOffset,
                              end == std::string_view::npos ? 5 : end - s_.throwOffset,
                              fmt::format("OperationStopped: ({}:String) [], RuntimeException",
                                          s_.throwMessage),
                              s_.throwMessage};
                writeStderr(renderError(text_, r));
                return 1;
            }
            // A scale of 0 still pauses a little, so the loop does not spin on the lock.
            sleepSeconds(std::max(5.0 * scale, 0.01));
        }
    }

    int exportVM() {
        struct Job {
            std::string name;
            std::string id;
            fs::path target;
            std::uint64_t bytes = 0;
            double rate = 0;
            std::string configLines;  // the switch and configuration version
        };
        std::vector<Job> jobs;
        std::string errors;
        fs::path base = u8path(s_.path);
        {
            HostSession host(folder_);
            // A live export first takes a production checkpoint of the VM.
            if (s_.live) {
                if (auto f = host.takeFailure("checkpoint", s_.vm)) {
                    host.commit();
                    return injected(*f, true);
                }
            }
            const bool ofCheckpoint = s_.kind == ScriptKind::ExportCheckpoint;
            if (auto f = host.takeFailure(ofCheckpoint ? "export_checkpoint" : "export", s_.vm)) {
                host.commit();
                return injected(*f);
            }
            std::vector<Json*> found = host.findVMs(s_.vm);
            if (found.empty()) {
                host.commit();
                writeStderr(notFound());
                return 1;
            }
            // Export-VMSnapshot writes the checkpoint in Export-VM's layout.
            if (ofCheckpoint) {
                for (Json* vm : found)
                    if (!hasCheckpoint(*vm, s_.checkpoint)) {
                        host.commit();
                        writeStderr(noSuchCheckpoint());
                        return 1;
                    }
            }
            if (s_.path.empty()) {
                host.commit();
                auto [at, length] = cmdletSpan();
                writeStderr(renderError(
                    text_,
                    ErrorRecord{
                        cmdletFor(s_.kind).cmdlet,
                        "Cannot bind argument to parameter 'Path' because it is an empty string.",
                        at, length,
                        fmt::format("InvalidData: (:) [{}], ParameterBindingValidationException",
                                    cmdletFor(s_.kind).cmdlet),
                        qualifiedId("ParameterArgumentValidationErrorEmptyStringNotAllowed")}));
                return 1;
            }
            // The export folders are made under the lock, so that of two
            // exports racing into the same place exactly one wins.
            for (Json* vm : found) {
                Job job;
                job.name = (*vm)["name"].get<std::string>();
                job.id = textOr(*vm, "id", guidFor(job.name));
                job.target = base / u8path(exportFolderName(job.name));
                job.bytes =
                    static_cast<std::uint64_t>(std::llround(numberOr(*vm, "export_mib", 1) * kMiB));
                job.rate = numberOr(*vm, "export_mib_per_second", 0);
                job.configLines = exportedConfigLines(*vm);
                std::error_code ec;
                fs::create_directories(base, ec);
                if (ec || !fs::is_directory(base)) {
                    errors += exportFailure(
                        fmt::format("Failed to create the export folder '{}'.\n{}", pathText(base),
                                    ec ? ec.message() : std::string("A file is in the way.")));
                    continue;
                }
                if (!fs::create_directory(job.target, ec)) {
                    errors += exportFailure(
                        ec ? fmt::format("Failed to create the export folder '{}'.\n{}",
                                         pathText(job.target), ec.message())
                           : fmt::format("Failed to create the export folder '{}'.\nCannot create "
                                         "a file when that file already exists. (0x800700B7)",
                                         pathText(job.target)));
                    continue;
                }
                jobs.push_back(std::move(job));
            }
            host.commit();
        }
        for (const Job& job : jobs) {
            std::string error =
                writeExport(job.target, job.name, job.id, job.bytes, job.rate, job.configLines);
            if (!error.empty()) errors += exportFailure(error);
        }
        if (!errors.empty()) {
            writeStderr(errors);
            return 1;
        }
        return 0;
    }

    std::string exportFailure(const std::string& message) const {
        return renderError(
            text_, cmdletError(message,
                               fmt::format("NotSpecified: (:) [{}], VirtualizationException",
                                           cmdletFor(s_.kind).cmdlet),
                               qualifiedId("OperationFailed")));
    }

    // Hyper-V's export layout: Snapshots, Virtual Hard Disks\<VM>.vhdx and
    // Virtual Machines\<GUID>.vmcx. The disk is written in slices at `rate`
    // MiB per second (0: as fast as the disk goes).
    static std::string writeExport(const fs::path& target, const std::string& name,
                                   const std::string& id, std::uint64_t bytes, double rate,
                                   const std::string& configLines) {
        std::error_code ec;
        for (const char* sub : {"Snapshots", "Virtual Hard Disks", "Virtual Machines"}) {
            fs::create_directory(target / sub, ec);
            if (ec)
                return fmt::format("Failed to create folder '{}'.\n{}", pathText(target / sub),
                                   ec.message());
        }
        fs::path config = target / "Virtual Machines" / u8path(id + ".vmcx");
        {
            std::string body =
                fmt::format("hyperv-sim virtual machine configuration\r\nName: {}\r\nId: {}\r\n{}",
                            name, id, configLines);
            body.resize(kConfigBytes, '\0');
            std::ofstream out(config, std::ios::binary | std::ios::trunc);
            out.write(body.data(), static_cast<std::streamsize>(body.size()));
            out.flush();
            if (!out)
                return fmt::format("Failed to copy file during export.\nCannot write '{}'.",
                                   pathText(config));
        }
        fs::path disk = target / "Virtual Hard Disks" / u8path(exportFolderName(name) + ".vhdx");
        std::ofstream out(disk, std::ios::binary | std::ios::trunc);
        if (!out)
            return fmt::format("Failed to copy file during export.\nCannot write '{}'.",
                               pathText(disk));
        constexpr std::uint64_t kSlice = 256 * 1024;
        std::string slice(kSlice, '\0');
        auto started = std::chrono::steady_clock::now();
        std::uint64_t written = 0;
        while (written < bytes) {
            std::uint64_t n = std::min<std::uint64_t>(kSlice, bytes - written);
            if (written == 0) std::memcpy(slice.data(), "vhdxfile", std::min<std::uint64_t>(8, n));
            out.write(slice.data(), static_cast<std::streamsize>(n));
            if (written == 0) std::memset(slice.data(), 0, 8);
            written += n;
            if (rate > 0) {
                out.flush();
                auto due =
                    started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(written) /
                                                                (rate * kMiB)));
                std::this_thread::sleep_until(due);
            }
        }
        out.flush();
        if (!out)
            return fmt::format("Failed to copy file during export.\nCannot write '{}'.",
                               pathText(disk));
        return {};
    }

    // A stable id per VM name, in the GUID form Hyper-V names its files by.
    static std::string guidFor(const std::string& name) {
        auto fnv = [&](std::uint64_t seed) {
            std::uint64_t h = seed;
            for (unsigned char c : name) {
                h ^= c;
                h *= 1099511628211ULL;
            }
            return h;
        };
        std::uint64_t a = fnv(14695981039346656037ULL), b = fnv(0x84222325CBF29CE4ULL);
        return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xFFFF,
                           a & 0xFFFF, b >> 48, b & 0xFFFFFFFFFFFFULL);
    }

    // Starts `vm`, Off or Saved with the state `st`, at `now`: Running at
    // once, or Starting until its start_seconds have passed. Returns how long
    // Start-VM waits for it (0: not at all).
    static double beginStart(Json& vm, const std::string& st, std::int64_t now) {
        const double seconds = numberOr(vm, "start_seconds", 0);
        vm.erase("off_at_ms");
        if (seconds > 0) {
            vm["state"] = withHealthOf("Starting", st);
            vm["running_at_ms"] = now + static_cast<std::int64_t>(std::llround(seconds * 1000));
        } else {
            vm["state"] = withHealthOf("Running", st);
        }
        return seconds > 0 ? seconds : 0;
    }

    // Start-VM returns once the VM runs; the session after the pause records
    // Running for readers of host.json.
    void awaitStart(double wait) const {
        if (wait <= 0) return;
        sleepSeconds(wait);
        HostSession host(folder_);
        host.commit();
    }

    int start() {
        double wait = 0;
        std::string errors;
        {
            HostSession host(folder_);
            if (auto f = host.takeFailure("start", s_.vm)) {
                host.commit();
                return injected(*f);
            }
            std::vector<Json*> found = host.findVMs(s_.vm);
            if (found.empty()) {
                host.commit();
                writeStderr(notFound());
                return 1;
            }
            std::int64_t now = nowMs();
            for (Json* vm : found) {
                std::string st = textOr(*vm, "state", "Off");
                std::string_view base = baseState(st);
                if (base != "Off" && base != "Saved") {
                    errors += invalidState((*vm)["name"].get<std::string>());
                    continue;
                }
                wait = std::max(wait, beginStart(*vm, st, now));
                host.markChanged();
            }
            host.commit();
        }
        awaitStart(wait);
        if (!errors.empty()) {
            writeStderr(errors);
            return 1;
        }
        return 0;
    }

    int list() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("list", "")) {
            host.commit();
            return injected(*f);
        }
        std::string out;
        for (const Json& vm : host.vms()) out += vm["name"].get<std::string>() + "\r\n";
        host.commit();
        writeStdout(out);
        return 0;
    }

    int drive() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("drive", std::string(1, s_.drive))) {
            host.commit();
            return injected(*f);
        }
        const Json* d = host.findDrive(s_.drive);
        std::string out;
        if (d != nullptr) {
            // Format-Table: numbers right-aligned under their headers.
            std::string size = d->contains("size") ? (*d)["size"].dump() : "";
            std::string free = d->contains("free") ? (*d)["free"].dump() : "";
            std::string label = textOr(*d, "label", "");
            size_t w1 = std::max<size_t>(4, size.size()), w2 = std::max<size_t>(9, free.size());
            out = fmt::format(
                "\r\n{:>{}} {:>{}} VolumeName\r\n{:>{}} {:>{}} ----------\r\n{:>{}} {:>{}} "
                "{}\r\n\r\n\r\n",
                "Size", w1, "FreeSpace", w2, "----", w1, "---------", w2, size, w1, free, w2,
                label);
        }
        host.commit();
        writeStdout(out);
        return 0;
    }

    // ---- Checkpoints (the checkpoint backup mode) ----

    static bool hasCheckpoint(const Json& vm, std::string_view name) {
        auto it = vm.find("checkpoints");
        if (it == vm.end()) return false;
        for (const Json& c : *it)
            if (sameName(c.get<std::string>(), name)) return true;
        return false;
    }

    // Get-VMSnapshot's answer, which Export- and Remove-VMSnapshot give too,
    // when no checkpoint has the name.
    std::string noSuchCheckpoint() const {
        return renderError(
            text_, cmdletError("Unable to find a snapshot matching the given criteria.",
                               fmt::format("ObjectNotFound: (:) [{}], VirtualizationException",
                                           cmdletFor(s_.kind).cmdlet),
                               qualifiedId("ObjectNotFound")));
    }

    // Checkpoint-VM's failure: checkpoints disabled for the VM (Hyper-V's
    // words), or any other failure of the operation.
    static std::string checkpointFailure(const std::string& vm, bool disabled) {
        if (disabled)
            return fmt::format(
                "Checkpoint operation failed.\nCheckpoints have been disabled.\nCheckpoint "
                "operation for '{0}' failed. (Virtual machine ID {1})\nCheckpoints have been "
                "disabled for '{0}'. (Virtual machine ID {1}).",
                vm, guidFor(vm));
        return fmt::format(
            "Checkpoint operation failed.\nCheckpoint operation for '{}' failed. (Virtual machine "
            "ID {})\nThere is not enough space on the disk. (0x80070070)",
            vm, guidFor(vm));
    }

    int listCheckpoints() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("list_checkpoints", s_.vm)) {
            host.commit();
            return injected(*f);
        }
        std::vector<Json*> found = host.findVMs(s_.vm);
        std::string out;
        for (Json* vm : found) {
            auto it = vm->find("checkpoints");
            if (it == vm->end()) continue;
            for (const Json& c : *it) out += c.get<std::string>() + "\r\n";
        }
        host.commit();
        if (found.empty()) {
            writeStderr(notFound());
            return 1;
        }
        writeStdout(out);
        return 0;
    }

    int removeCheckpoint() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("remove_checkpoint", s_.vm)) {
            host.commit();
            return injected(*f);
        }
        std::vector<Json*> found = host.findVMs(s_.vm);
        if (found.empty()) {
            host.commit();
            writeStderr(notFound());
            return 1;
        }
        bool removed = false;
        for (Json* vm : found) {
            auto it = vm->find("checkpoints");
            if (it == vm->end()) continue;
            Json kept = Json::array();
            for (const Json& c : *it) {
                if (sameName(c.get<std::string>(), s_.checkpoint))
                    removed = true;
                else
                    kept.push_back(c);
            }
            *it = std::move(kept);
        }
        if (removed) host.markChanged();
        host.commit();
        if (!removed) {
            writeStderr(noSuchCheckpoint());
            return 1;
        }
        return 0;
    }

    // A step of the outage script that failed: the message of the error
    // record its catch turns into "The <step> failed: <message>".
    struct StepFailure {
        std::string message;
    };

    // An injected failure inside the outage script: its output, and its
    // message unless it is a plain output override (exit 0, no message).
    std::optional<StepFailure> injectedStep(const Json& f, std::string fallback) const {
        std::string output = textOr(f, "output", "");
        if (!output.empty()) writeStdout(output);
        long long exitCode = f.contains("exit") ? f["exit"].get<long long>() : 1;
        if (exitCode == 0 && !f.contains("message")) return std::nullopt;
        return StepFailure{f.contains("message") ? f["message"].get<std::string>()
                                                 : std::move(fallback)};
    }

    static std::string notFoundText(const std::string& vm) {
        return fmt::format("Hyper-V was unable to find a virtual machine with name \"{}\".", vm);
    }
    static std::string invalidStateText(const std::string& vm) {
        return fmt::format(
            "'{}' failed to change state.\nThe operation cannot be performed while the object is "
            "in its current state.",
            vm);
    }

    // Stop-VM with -ErrorAction Stop: as the shutdown script does it.
    std::optional<StepFailure> outageStop() {
        std::int64_t offAt = 0;
        std::optional<StepFailure> failure;
        std::string warnings;
        {
            HostSession host(folder_);
            if (auto f = host.takeFailure("shutdown", s_.vm)) {
                turnOffIfFailureSays(host, *f, s_.vm);
                host.commit();
                return injectedStep(*f, invalidStateText(s_.vm));
            }
            std::vector<Json*> found = host.findVMs(s_.vm);
            if (found.empty()) {
                host.commit();
                return StepFailure{notFoundText(s_.vm)};
            }
            const std::int64_t now = nowMs();
            for (Json* vm : found) {
                const std::string st = textOr(*vm, "state", "Off");
                const std::string_view base = baseState(st);
                const std::string name = (*vm)["name"].get<std::string>();
                if (base == "Off") {
                    warnings += alreadyOffWarning(name);
                    continue;
                }
                if (!stoppable(base)) {
                    if (!failure) failure = StepFailure{invalidStateText(name)};
                    continue;
                }
                offAt = std::max(offAt, beginStop(*vm, st, now));
                host.markChanged();
            }
            host.commit();
        }
        if (!warnings.empty()) writeStdout(crlf(warnings));
        if (offAt > nowMs()) {
            sleepSeconds(static_cast<double>(offAt - nowMs()) / 1000.0);
            HostSession after(folder_);
            after.commit();
        }
        return failure;
    }

    // The wait loop of the outage script: every second (x sleep_scale) until
    // the VM is Off; a Get-VM error ends it at once ($ErrorActionPreference).
    std::optional<StepFailure> outageWait() {
        double scale = 1.0;
        {
            HostSession host(folder_);
            scale = host.sleepScale();
            if (auto f = host.takeFailure("wait", s_.vm)) {
                host.commit();
                return injectedStep(
                    *f,
                    "Hyper-V encountered an error trying to access an object on computer "
                    "'localhost' because the object was not found. The object might have been "
                    "deleted. Verify that the Virtual Machine Management service on the computer "
                    "is running.");
            }
            host.commit();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s_.seconds);
        for (;;) {
            bool allOff = true;
            {
                HostSession host(folder_);
                std::vector<Json*> found = host.findVMs(s_.vm);
                host.commit();
                if (found.empty()) return StepFailure{notFoundText(s_.vm)};
                for (Json* vm : found) {
                    std::string st = textOr(*vm, "state", "Off");
                    if (st != "Off" && st != "OffCritical") allOff = false;
                }
            }
            if (allOff) return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline) return StepFailure{s_.throwMessage};
            sleepSeconds(std::max(1.0 * scale, 0.01));
        }
    }

    // Checkpoint-VM -Name X -SnapshotName N: the name is added to the VM's
    // "checkpoints" (Hyper-V allows two of the same name).
    std::optional<StepFailure> outageCheckpoint() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("checkpoint", s_.vm)) {
            host.commit();
            return injectedStep(*f, checkpointFailure(s_.vm, false));
        }
        std::vector<Json*> found = host.findVMs(s_.vm);
        if (found.empty()) {
            host.commit();
            return StepFailure{notFoundText(s_.vm)};
        }
        for (Json* vm : found) {
            if (vm->contains("checkpoints_disabled") && (*vm)["checkpoints_disabled"].get<bool>()) {
                host.commit();
                return StepFailure{checkpointFailure((*vm)["name"].get<std::string>(), true)};
            }
        }
        for (Json* vm : found) {
            if (!vm->contains("checkpoints")) (*vm)["checkpoints"] = Json::array();
            (*vm)["checkpoints"].push_back(s_.checkpoint);
        }
        host.markChanged();
        host.commit();
        return std::nullopt;
    }

    // The finally block: Start-VM when the VM is Off or OffCritical.
    std::optional<StepFailure> outageStartIfOff() {
        double wait = 0;
        {
            HostSession host(folder_);
            std::vector<Json*> found = host.findVMs(s_.vm);
            if (found.empty()) {
                host.commit();
                return StepFailure{notFoundText(s_.vm)};  // Get-VM's, not in the inner try
            }
            bool off = false;
            for (Json* vm : found) {
                std::string st = textOr(*vm, "state", "Off");
                if (st == "Off" || st == "OffCritical") off = true;
            }
            if (!off) {
                host.commit();
                return std::nullopt;
            }
            if (auto f = host.takeFailure("start", s_.vm)) {
                host.commit();
                if (auto failed = injectedStep(
                        *f, fmt::format("'{0}' failed to start.\nNot enough memory in the system "
                                        "to start the virtual machine {0}.",
                                        s_.vm)))
                    return StepFailure{"The start failed: " + failed->message};
                return std::nullopt;
            }
            const std::int64_t now = nowMs();
            for (Json* vm : found) {
                std::string st = textOr(*vm, "state", "Off");
                if (baseState(st) != "Off" && baseState(st) != "Saved") continue;
                wait = std::max(wait, beginStart(*vm, st, now));
                host.markChanged();
            }
            host.commit();
        }
        awaitStart(wait);
        return std::nullopt;
    }

    // The checkpoint backup's outage script (scripts::checkpointOutage): the
    // steps in order, the first error ending them; then the finally block.
    // An error is written as the record of the catch's throw, "The <step>
    // failed: <message>"; an error of the finally block replaces it.
    int outage() {
        const char* step = "shutdown";
        std::optional<StepFailure> failure = outageStop();
        if (!failure) {
            step = "wait until off";
            failure = outageWait();
        }
        if (!failure) {
            step = "checkpoint";
            failure = outageCheckpoint();
        }
        std::string thrown;
        const char* at = "throw ('The ' + $step";
        if (failure) thrown = fmt::format("The {} failed: {}", step, failure->message);
        if (std::optional<StepFailure> started = outageStartIfOff()) {
            thrown = started->message;
            at = started->message.starts_with("The start failed: ") ? "throw ('The start failed: '"
                                                                    : "(Get-VM -Name";
        }
        if (thrown.empty()) return 0;
        size_t offset = text_.find(at);
        if (std::string_view(at) == "(Get-VM -Name") offset = text_.rfind(at);
        if (offset == std::string_view::npos) offset = 0;
        size_t end = text_.find(") }", offset);
        const size_t length = end == std::string_view::npos ? 5 : end + 1 - offset;
        writeStderr(renderError(
            text_, ErrorRecord{"", thrown, offset, length,
                               fmt::format("OperationStopped: ({}:String) [], RuntimeException",
                                           thrown.substr(0, thrown.find('\n'))),
                               thrown.substr(0, thrown.find('\n'))}));
        return 1;
    }

    const Script& s_;
    std::string_view text_;
    fs::path folder_;
};

}  // namespace

std::string exportFolderName(std::string_view vm) {
    std::string out(vm);
    for (char& c : out)
        if (std::strchr("\\/:*?\"<>|", c) != nullptr && c != '\0') c = '_';
    return out;
}

std::string renderError(std::string_view script, const ErrorRecord& record) {
    size_t offset = std::min(record.offset, script.size());
    size_t length = std::max<size_t>(1, std::min(record.length, script.size() - offset));
    std::vector<std::string> lines;
    std::string_view header = record.message;
    std::string withCmdlet;
    if (!record.cmdlet.empty()) header = withCmdlet = record.cmdlet + " : " + record.message;
    for (size_t at = 0; at <= header.size();) {
        size_t end = std::min(header.find('\n', at), header.size());
        appendWrapped(lines, header.substr(at, end - at));
        at = end + 1;
    }

    // The position lines: the line and column in the host's language, the
    // script line, and "~" under the failing part. A script line longer than
    // kShownScriptLine characters is shown as that many around the failing
    // part, "... " marking what is left out.
    const size_t column = codePoints(script.substr(0, offset));
    lines.push_back(console().language == "de" ? fmt::format("In Zeile:1 Zeichen:{}", column + 1)
                                               : fmt::format("At line:1 char:{}", column + 1));
    const std::vector<size_t> at = characterStarts(script);
    const size_t count = at.size() - 1;
    const size_t first = column;
    const size_t last = std::min(count, column + codePoints(script.substr(offset, length)));
    size_t from = 0;
    size_t to = count;
    std::string lead;
    std::string tail;
    if (count > kShownScriptLine) {
        if (first >= kShownScriptLine) {
            from = std::min(first, count - kShownScriptLine);
            lead = "... ";
        }
        to = from + kShownScriptLine;
        if (to < count) tail = " ...";
    }
    lines.push_back("+ " + lead + std::string(script.substr(at[from], at[to] - at[from])) + tail);
    const size_t under = std::min(last, to) - std::min(std::max(first, from), to);
    lines.push_back("+ " + std::string(codePoints(lead) + first - from, ' ') +
                    std::string(std::max<size_t>(under, 1), '~'));

    appendWrapped(lines, "    + CategoryInfo          : " + record.category);
    appendWrapped(lines, "    + FullyQualifiedErrorId : " + record.errorId);
    lines.emplace_back(" ");  // the record's last line holds one blank
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

int runScript(const Script& script, std::string_view text, const fs::path& folder) {
    double startSeconds = 0;
    {
        HostSession host(folder);
        setConsole(host.console());
        startSeconds = host.powerShellStartSeconds();
        host.commit();
    }
    // PowerShell's own start and the Hyper-V module's load, before the
    // script does anything.
    sleepSeconds(startSeconds);
    return Runner(script, text, folder).run();
}

}  // namespace hvsim
