// Test doubles shared by the backup engine's tests: a recording PowerShell
// with scripted answers per kind of script and a reader for PowerShell
// verbatim strings. The temporary folder and log capture are test_util.h's.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/powershell.h"
#include "base/text.h"
#include "store/job_store.h"
#include "test_util.h"

namespace tolm::testing {

enum class ScriptKind {
    State,
    Shutdown,
    WaitOff,
    Export,
    Start,
    List,
    Save,
    Outage,            // the checkpoint backup's shutdown, checkpoint and start
    ListCheckpoints,   // Get-VMSnapshot
    ExportCheckpoint,  // Export-VMSnapshot
    RemoveCheckpoint,  // Remove-VMSnapshot
    Other
};

inline ScriptKind kindOf(std::string_view s) {
    if (s.starts_with("(Get-VM -Name ")) return ScriptKind::State;
    if (s.starts_with("Stop-VM ")) return ScriptKind::Shutdown;
    if (s.starts_with("$deadline = ")) return ScriptKind::WaitOff;
    if (s.starts_with("Export-VM ")) return ScriptKind::Export;
    if (s.starts_with("Start-VM ")) return ScriptKind::Start;
    if (s.starts_with("Get-VM |")) return ScriptKind::List;
    if (s.starts_with("Save-VM ")) return ScriptKind::Save;
    if (s.starts_with("$ErrorActionPreference = 'Stop'; $step = 'shutdown'; try { Stop-VM "))
        return ScriptKind::Outage;
    if (s.starts_with("Get-VMSnapshot ")) return ScriptKind::ListCheckpoints;
    if (s.starts_with("Export-VMSnapshot ")) return ScriptKind::ExportCheckpoint;
    if (s.starts_with("Remove-VMSnapshot ")) return ScriptKind::RemoveCheckpoint;
    return ScriptKind::Other;
}

// A script split into its verbatim (single-quoted) strings, decoded, and the
// rest of its text with each verbatim string replaced by '?'. PowerShell
// takes U+0027 and U+2018..U+201B as single quotes; inside a verbatim string
// two quote characters in a row stand for one.
struct ScriptParts {
    std::string skeleton;
    std::vector<std::string> literals;
};

inline size_t quoteLength(std::string_view s, size_t i) {
    if (s[i] == '\'') return 1;
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80) {
        unsigned char c = static_cast<unsigned char>(s[i + 2]);
        if (c >= 0x98 && c <= 0x9B) return 3;
    }
    return 0;
}

inline ScriptParts splitVerbatim(std::string_view s) {
    ScriptParts parts;
    size_t i = 0;
    while (i < s.size()) {
        size_t q = quoteLength(s, i);
        if (q == 0) {
            parts.skeleton += s[i++];
            continue;
        }
        i += q;
        std::string lit;
        bool closed = false;
        while (i < s.size()) {
            size_t q1 = quoteLength(s, i);
            if (q1 == 0) {
                lit += s[i++];
                continue;
            }
            size_t q2 = i + q1 < s.size() ? quoteLength(s, i + q1) : 0;
            if (q2 != 0) {
                lit += s.substr(i, q1);
                i += q1 + q2;
                continue;
            }
            i += q1;
            closed = true;
            break;
        }
        parts.skeleton += closed ? "?" : "<unclosed>";
        parts.literals.push_back(lit);
    }
    return parts;
}

class FakePowerShell final : public PowerShell {
  public:
    // Called for every script before the answer is taken; may change the
    // file system or the store to simulate what happens meanwhile.
    std::function<void(ScriptKind, const std::string&)> onRun;
    // Answer per kind; kinds without an entry succeed with empty output,
    // except that the state query answers "Off" (a VM that is off) and an
    // export writes `exportFiles` into its folder.
    std::map<ScriptKind, PowerShellRun> answers;
    std::vector<std::pair<std::string, uintmax_t>> exportFiles = {
        {"Virtual Machines/vm.vmcx", 1024}};

    PowerShellRun run(const std::string& script) override {
        ScriptKind kind = kindOf(script);
        {
            std::lock_guard lock(mu_);
            scripts_.push_back(script);
        }
        if (onRun) onRun(kind, script);
        auto it = answers.find(kind);
        if (it != answers.end()) return it->second;
        if (kind == ScriptKind::Export || kind == ScriptKind::ExportCheckpoint) writeExport(script);
        if (kind == ScriptKind::State) return PowerShellRun{"Off\r\n", std::nullopt};
        return PowerShellRun{};
    }

    // Forgets the recorded scripts, the answers and onRun (keeps exportFiles).
    void reset() {
        std::lock_guard lock(mu_);
        scripts_.clear();
        answers.clear();
        onRun = nullptr;
    }

    std::vector<std::string> scripts() const {
        std::lock_guard lock(mu_);
        return scripts_;
    }
    std::vector<ScriptKind> kinds() const {
        std::vector<ScriptKind> out;
        for (const auto& s : scripts()) out.push_back(kindOf(s));
        return out;
    }

    static std::string exportPathOf(const std::string& script) {
        auto parts = splitVerbatim(script);
        return parts.literals.empty() ? std::string() : parts.literals.back();
    }

  private:
    void writeExport(const std::string& script) {
        std::filesystem::path root = u8path(exportPathOf(script));
        for (const auto& [name, size] : exportFiles) {
            std::filesystem::path p = root / u8path(name);
            std::filesystem::create_directories(p.parent_path());
            std::ofstream f(p, std::ios::binary);
            std::string block(static_cast<size_t>(size), 'x');
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    mutable std::mutex mu_;
    std::vector<std::string> scripts_;
};

// A run of powershell that exited non-zero, as the real runner gives it.
inline PowerShellRun failedRun(std::string output,
                               std::string error = "powershell exited with status 1") {
    return PowerShellRun{std::move(output), Error(ErrorKind::Unavailable, std::move(error))};
}
inline PowerShellRun okRun(std::string output) {
    return PowerShellRun{std::move(output), std::nullopt};
}

// Points `store` at `dir`/cfg/jobs.cfg and the backup folder `dir`/backup,
// and saves one enabled job there: "1" for the VM "Web01", never backed up.
// False when the file could not be written.
inline bool saveOneJobStore(JobStore& store, const TempDir& dir) {
    std::filesystem::create_directories(dir.path() / "cfg");
    store.setPaths(dir.str("cfg/jobs.cfg"), dir.str("backup"));
    Job j;
    j.JobID = "1";
    j.VMName = "Web01";
    j.LastBackup = "Never";
    j.Enabled = true;
    store.addJob(j);
    return store.saveJobs().has_value();
}

}  // namespace tolm::testing
