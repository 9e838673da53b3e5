#include "backup/vm_restore.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "backup/powershell.h"
#include "backup/restore_scripts.h"
#include "base/text.h"
#include "platform/folder_tree.h"
#include "util/log.h"

namespace tolm {
namespace fs = std::filesystem;

namespace {

std::string lastLine(const std::string& output) {
    std::string text = trimSpace(output);
    std::size_t nl = text.find_last_of("\r\n");
    return nl == std::string::npos ? text : trimSpace(text.substr(nl + 1));
}

bool isGuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string absoluteFolder(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(u8path(path), ec);
    if (ec) p = u8path(path);
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    return pathString(p);
}

// True when `path` is `folder` or lies below it (compared as text, after
// lexical normalization; without regard to case on Windows, where the
// path's root name is a drive letter or share).
bool isWithin(const std::string& path, const std::string& folder) {
    auto parts = [](const std::string& p) {
        std::vector<std::string> out;
        for (const fs::path& part : u8path(p).lexically_normal()) {
            std::string t = pathString(part);
            if (t.empty()) continue;
            if (u8path(p).has_root_name())
                for (char& c : t)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            out.push_back(std::move(t));
        }
        return out;
    };
    const std::vector<std::string> inner = parts(path), outer = parts(folder);
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// What a destination folder is before the restore: absent (the import
// creates it) or an empty real folder. Anything else refuses the restore.
enum class Destination { Absent, Empty };

Result<Destination> destinationState(const std::string& path) {
    const fs::path p = u8path(path);
    const std::string name = pathString(p.filename());
    if (!platform::isPlainName(name)) return failf("{} cannot be a destination folder", path);
    auto parent = platform::OpenFolder::open(pathString(p.parent_path()));
    if (!parent) {
        if (parent.error().isNotFound()) return Destination::Absent;
        return failf("the destination folder {} cannot be checked: {}", path, parent.error());
    }
    auto folder = parent->openFolder(name);
    if (!folder) {
        if (folder.error().isNotFound()) return Destination::Absent;
        return failf("the destination {} cannot be used: {}", path, folder.error());
    }
    auto entries = folder->list();
    if (!entries)
        return failf("the destination folder {} cannot be read: {}", path, entries.error());
    if (!entries->empty())
        return failf("the destination folder {} already holds files; choose another with -to",
                     path);
    return Destination::Empty;
}

// Removes what the import put into `path`: the folder itself when it did
// not exist before, else everything inside it. Never follows a link.
Status clearDestination(const std::string& path, Destination before) {
    const fs::path p = u8path(path);
    if (before == Destination::Absent) {
        auto parent = platform::OpenFolder::open(pathString(p.parent_path()));
        if (!parent) return parent.error().isNotFound() ? ok() : fail(parent.error());
        Status st = parent->removeTree(pathString(p.filename()));
        if (!st && st.error().isNotFound()) return ok();
        return st;
    }
    auto folder = platform::OpenFolder::open(path);
    if (!folder) return folder.error().isNotFound() ? ok() : fail(folder.error());
    auto entries = folder->list();
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries)
        if (Status st = folder->removeTree(e.name); !st) return st;
    return ok();
}

class Restore {
  public:
    Restore(const BackupEngine& engine, const RestoreRequest& request,
            const ExportFileCheck& checkFiles)
        : e_(engine), r_(request), checkFiles_(checkFiles) {}

    int run() {
        std::optional<Job> job = e_.store.findJob(r_.jobID);
        if (!job) {
            TOLM_LOG("ERROR: Job not found with JobID: {}\n", r_.jobID);
            e_.out << "Job not found with JobID: " << r_.jobID << '\n';
            return 1;
        }
        job_ = *job;
        name_ = r_.as.empty() ? job_.VMName : r_.as;
        auto chosen = chooseExport(e_.store.backupRoot(), job_, r_.from);
        if (!chosen) return failed(chosen.error().message);
        if (auto dest = destination(); !dest)
            return failed(dest.error().message);
        else
            to_ = *dest;
        e_.out << (r_.dryRun ? "Restore plan (dry run): VM '" : "Restoring VM '") << job_.VMName
               << "' (JobID: " << job_.JobID << ") as '" << name_ << "' from " << chosen->path
               << "\n  configuration and checkpoints into " << to_.vmPath
               << "\n  virtual hard disks into " << to_.vhdPath << "\n";
        e_.out.flush();

        // The refusals, before anything is changed.
        PowerShellRun count = e_.runScript(scripts::vmNameCount(name_));
        if (!count.ok())
            return failed(fmt::format("Hyper-V cannot tell whether a VM named '{}' exists: {}",
                                      name_, failureReason(count)));
        if (lastLine(count.output) != "0")
            return refused(fmt::format(
                "a VM named '{}' already exists on this host; give the restored VM another name "
                "with -as",
                name_));
        for (const std::string& folder : {to_.vmPath, to_.vhdPath})
            if (isWithin(folder, chosen->path))
                return refused(fmt::format(
                    "the destination folder {} lies inside the backup {}, which a restore only "
                    "reads; choose another with -to",
                    folder, chosen->path));
        auto vmState = destinationState(to_.vmPath);
        if (!vmState) return refused(vmState.error().message);
        auto vhdState = destinationState(to_.vhdPath);
        if (!vhdState) return refused(vhdState.error().message);
        vmBefore_ = *vmState;
        vhdBefore_ = *vhdState;

        // The verification, with Compare-VM against the destination.
        Verification v = verifyExport(e_, *chosen, to_, checkFiles_);
        std::ostringstream report;
        printVerification(report, v);
        e_.out << report.str();
        TOLM_LOG("Verification of the backup in {} for its restore as '{}':\n{}", chosen->path,
                 name_, report.str());
        if (v.verdict == Verdict::NotRestorable) {
            std::string why = "the backup is not restorable on this host";
            for (const Incompatibility& i : v.incompatibilities)
                if (!resolvedByRestore(i))
                    why += fmt::format("; Compare-VM: {} (MessageId {})", i.message, i.messageId);
            return failed(why + "; nothing was imported");
        }
        std::vector<std::string> disconnected;
        for (const Incompatibility& i : v.incompatibilities)
            if (resolvedByRestore(i)) disconnected.push_back(i.message);

        if (r_.dryRun) {
            e_.out << "Plan: import a copy of the VM with a new ID into the folders above";
            for (const std::string& d : disconnected)
                e_.out << ", disconnect its network adapter (" << d << ")";
            e_.out << ", rename it to '" << name_ << "' and leave it Off.\n"
                   << "Dry run: nothing was changed.\n";
            TOLM_LOG("Restore of VM '{}' (JobID: {}) as '{}' from {}: dry run, nothing changed\n",
                     job_.VMName, job_.JobID, name_, chosen->path);
            return 0;
        }

        PowerShellRun imported = e_.runScript(scripts::importVMCopy(v.configFile, to_));
        const std::string id = lastLine(imported.output);
        if (!imported.ok() || !isGuid(id)) {
            const std::string reason = imported.ok()
                                           ? fmt::format("Import-VM gave no VM ID ('{}')", id)
                                           : "Import-VM failed: " + failureReason(imported);
            return failed(reason + "; " + undo({}));
        }
        PowerShellRun renamed = e_.runScript(scripts::renameVM(id, name_));
        if (!renamed.ok())
            return failed(
                fmt::format("the imported VM (ID {}) could not be renamed to '{}': {}; {}", id,
                            name_, failureReason(renamed), undo(id)));

        std::string done = fmt::format(
            "VM '{}' restored from {}: new ID {}, configuration in {}, virtual hard disks in {}; "
            "it is Off",
            name_, chosen->path, id, to_.vmPath, to_.vhdPath);
        for (const std::string& d : disconnected)
            done += fmt::format(
                ". Its network adapter was disconnected, since this host lacks its virtual switch "
                "({})",
                d);
        TOLM_LOG("{}\n", done);
        e_.out << done << "\n";
        e_.out.flush();
        e_.event(EventType::Information, event_id::kBackupRestored,
                 fmt::format("{} (backup of VM '{}', JobID: {})", done, job_.VMName, job_.JobID));
        return 0;
    }

  private:
    Result<scripts::RestoreDestination> destination() {
        if (!r_.to.empty()) {
            const std::string to = absoluteFolder(r_.to);
            return scripts::RestoreDestination{
                to, pathString(u8path(to) / u8path("Virtual Hard Disks"))};
        }
        const std::string folder = cleanFolderName(name_);
        if (folder.empty() || !platform::isPlainName(folder))
            return failf("the VM name '{}' gives no folder name; choose a folder with -to", name_);
        PowerShellRun run = e_.runScript(scripts::vmHostPaths());
        std::vector<std::string> lines;
        std::istringstream in(run.output);
        for (std::string line; std::getline(in, line);)
            if (std::string t = trimSpace(line); !t.empty()) lines.push_back(t);
        if (!run.ok() || lines.size() != 2)
            return failf(
                "the host's default folders for virtual machines and virtual hard disks "
                "cannot be read ({}); choose a folder with -to",
                run.ok() ? "Get-VMHost gave no two folders" : failureReason(run));
        return scripts::RestoreDestination{pathString(u8path(lines[0]) / u8path(folder)),
                                           pathString(u8path(lines[1]) / u8path(folder))};
    }

    // Removes the VM `id` (when set) and the files the import copied; says
    // what became of them.
    std::string undo(const std::string& id) {
        std::vector<std::string> left;
        std::string said;
        if (!id.empty()) {
            PowerShellRun removed = e_.runScript(scripts::removeVM(id));
            if (removed.ok()) {
                said = fmt::format("the imported VM (ID {}) was removed", id);
            } else {
                said = fmt::format(
                    "the imported VM (ID {}) could not be removed ({}): remove it "
                    "with Remove-VM",
                    id, failureReason(removed));
            }
        }
        std::string files;
        Status vhd = clearDestination(to_.vhdPath, vhdBefore_);
        Status vm = clearDestination(to_.vmPath, vmBefore_);
        if (vhd && vm)
            files = fmt::format("what the import copied into {} and {} was removed", to_.vmPath,
                                to_.vhdPath);
        else
            files = fmt::format(
                "what the import copied could not all be removed ({}): delete {} "
                "and {} by hand",
                !vhd ? vhd.error().message : vm.error().message, to_.vmPath, to_.vhdPath);
        return said.empty() ? files : said + "; " + files;
    }

    int refused(const std::string& why) {
        TOLM_LOG("Restore of VM '{}' (JobID: {}) as '{}' refused: {}; nothing was changed\n",
                 job_.VMName, job_.JobID, name_, why);
        e_.out << "Restore refused: " << why << "; nothing was changed\n";
        e_.out.flush();
        return 1;
    }

    int failed(const std::string& why) {
        TOLM_LOG("Restore of VM '{}' (JobID: {}) as '{}' failed: {}\n", job_.VMName, job_.JobID,
                 name_, why);
        e_.out << "Restore failed: " << why << "\n";
        e_.out.flush();
        return 1;
    }

    const BackupEngine& e_;
    const RestoreRequest& r_;
    const ExportFileCheck& checkFiles_;
    Job job_;
    std::string name_;
    scripts::RestoreDestination to_;
    Destination vmBefore_ = Destination::Absent;
    Destination vhdBefore_ = Destination::Absent;
};

}  // namespace

int restoreBackup(const BackupEngine& engine, const RestoreRequest& request,
                  const ExportFileCheck& checkFiles) {
    return Restore(engine, request, checkFiles).run();
}

}  // namespace tolm
