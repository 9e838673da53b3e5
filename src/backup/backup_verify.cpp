#include "backup/backup_verify.h"

#include <filesystem>
#include <sstream>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "backup/export_name.h"
#include "backup/powershell.h"
#include "base/text.h"
#include "util/log.h"

namespace tolm {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFolder = "Virtual Machines";
constexpr std::string_view kDiskFolder = "Virtual Hard Disks";

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A manifest path split at '/', when every part is a plain name.
std::optional<std::vector<std::string>> plainParts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        std::size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? slash : slash - at);
        if (!platform::isPlainName(part)) return std::nullopt;
        parts.push_back(std::move(part));
        if (slash == std::string::npos) return parts;
        at = slash + 1;
    }
}

// The full path of a manifest path inside the export folder.
std::string fullPath(const std::string& exportFolder, const std::string& relative) {
    std::string out = exportFolder;
    if (!out.empty() && out.back() != platform::OpenFolder::kFolderSeparator)
        out += platform::OpenFolder::kFolderSeparator;
    for (char c : relative) out += c == '/' ? platform::OpenFolder::kFolderSeparator : c;
    return out;
}

// "<VM folder>/<folder>/<file>" with an extension of `extensions`.
bool isExportFile(const std::vector<std::string>& parts, std::string_view folder,
                  std::initializer_list<std::string_view> extensions) {
    if (parts.size() != 3 || parts[1] != folder) return false;
    const std::string ext = lowerAscii(pathString(u8path(parts[2]).extension()));
    for (std::string_view e : extensions)
        if (ext == e) return true;
    return false;
}

std::string lastLine(const std::string& output) {
    std::string text = trimSpace(output);
    std::size_t nl = text.find_last_of("\r\n");
    return nl == std::string::npos ? text : trimSpace(text.substr(nl + 1));
}

Result<ChosenExport> openGivenExport(const Job& job, const std::string& from) {
    std::error_code ec;
    fs::path p = fs::absolute(u8path(from), ec);
    if (ec) return failf("the folder {} cannot be used: {}", from, ec.message());
    p = p.lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    const std::string name = pathString(p.filename());
    if (!platform::isPlainName(name)) return failf("{} is not a backup export folder", from);
    const std::string path = pathString(p);
    auto parent = platform::OpenFolder::open(pathString(p.parent_path()));
    if (!parent) return failf("the folder {} cannot be opened: {}", path, parent.error());
    auto folder = parent->openFolder(name);
    if (!folder) return failf("the folder {} cannot be used: {}", path, folder.error());
    auto m = readManifestIn(*folder);
    if (!m)
        return failf("{} is not a backup export of tolm: its manifest {} cannot be read ({})", path,
                     kManifestName, m.error());
    if (m->vm != job.VMName)
        return failf("the backup in {} is of VM '{}', not of VM '{}' of job {}", path, m->vm,
                     job.VMName, job.JobID);
    if (!m->complete)
        return failf("the backup in {} is not complete{}", path,
                     m->outcome.empty() ? std::string()
                                        : fmt::format(" (its run {})", m->outcome == kOutcomePruning
                                                                           ? "was being deleted"
                                                                           : m->outcome));
    if (m->jobID != job.JobID)
        TOLM_LOG("The backup in {} was made by job {}; it is used for job {} of the same VM\n",
                 path, m->jobID, job.JobID);
    return ChosenExport{std::move(*folder), path, std::move(*m)};
}

std::string countText(std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

Result<ChosenExport> chooseExport(const std::string& backupRoot, const Job& job,
                                  const std::string& from) {
    if (!from.empty()) return openGivenExport(job, from);
    if (backupRoot.empty()) return fail("no backup folder is set");
    auto root = platform::OpenFolder::open(backupRoot);
    if (!root) return failf("the backup folder {} cannot be read: {}", backupRoot, root.error());
    auto entries = root->list();
    if (!entries)
        return failf("the backup folder {} cannot be read: {}", backupRoot, entries.error());
    const std::string part = cleanFolderName(job.VMName);
    std::optional<ChosenExport> best;
    std::string bestName;
    for (const auto& e : *entries) {
        if (e.type != platform::EntryType::Folder || !isExportFolderName(e.name, part)) continue;
        auto folder = root->openFolder(e.name);
        if (!folder) continue;
        auto m = readManifestIn(*folder);
        if (!m || m->vm != job.VMName || m->jobID != job.JobID || !m->complete) continue;
        if (best &&
            std::tie(m->startedUnix, e.name) < std::tie(best->manifest.startedUnix, bestName))
            continue;
        bestName = e.name;
        best.emplace(ChosenExport{std::move(*folder),
                                  pathString(u8path(backupRoot) / u8path(e.name)), std::move(*m)});
    }
    if (!best)
        return fail(Error(ErrorKind::NotFound,
                          fmt::format("no complete backup of VM '{}' (JobID: {}) in {}", job.VMName,
                                      job.JobID, backupRoot)));
    return std::move(*best);
}

std::vector<Incompatibility> parseIncompatibilities(const std::string& output) {
    std::vector<Incompatibility> out;
    std::size_t at = 0;
    while (at <= output.size()) {
        std::size_t nl = output.find('\n', at);
        std::string line =
            trimSpace(output.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (!line.empty()) {
            std::size_t blank = line.find(' ');
            if (blank == std::string::npos)
                out.push_back({line, ""});
            else
                out.push_back({line.substr(0, blank), trimSpace(line.substr(blank + 1))});
        }
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

bool resolvedByRestore(const Incompatibility& incompatibility) {
    return incompatibility.messageId == scripts::kMissingSwitchMessageId;
}

const char* verdictText(Verdict verdict) {
    switch (verdict) {
        case Verdict::Restorable:
            return "restorable";
        case Verdict::RestorableAfterChanges:
            return "restorable after changes";
        case Verdict::NotRestorable:
            break;
    }
    return "not restorable";
}

Verdict verdictOf(const CheckResult& files, const CheckResult& disks, const CheckResult& compare,
                  const std::vector<Incompatibility>& incompatibilities) {
    for (const CheckResult* c : {&files, &disks, &compare})
        if (c->outcome != CheckStatus::Passed) return Verdict::NotRestorable;
    for (const Incompatibility& i : incompatibilities)
        if (!resolvedByRestore(i)) return Verdict::NotRestorable;
    return incompatibilities.empty() ? Verdict::Restorable : Verdict::RestorableAfterChanges;
}

Verification verifyExport(const BackupEngine& engine, const ChosenExport& chosen,
                          const std::optional<scripts::RestoreDestination>& to,
                          const ExportFileCheck& checkFiles) {
    Verification v;
    const Manifest& m = chosen.manifest;

    // 1. The files against the manifest.
    auto problems = checkFiles(chosen.folder, m, engine.cancel);
    if (!problems) {
        v.files.outcome = CheckStatus::Failed;
        v.files.problems.push_back({chosen.path, problems.error().message});
    } else if (!problems->empty()) {
        v.files.outcome = CheckStatus::Failed;
        for (const ExportFileProblem& p : *problems)
            v.files.problems.push_back({fullPath(chosen.path, p.file), p.problem});
    } else {
        std::size_t hashed = 0;
        for (const ManifestFile& f : m.files)
            if (f.sha256) ++hashed;
        v.files.outcome = CheckStatus::Passed;
        v.files.summary = fmt::format(
            "{}, {} bytes, as the manifest lists them; {}",
            countText(m.files.size(), "file", "files"), m.size,
            hashed == 0
                ? std::string("no checksums recorded")
                : fmt::format("SHA-256 checked for {}", countText(hashed, "file", "files")));
    }

    std::vector<std::string> configs;
    for (const ManifestFile& f : m.files) {
        auto parts = plainParts(f.path);
        if (!parts) continue;
        if (isExportFile(*parts, kConfigFolder, {".vmcx", ".xml"}))
            configs.push_back(fullPath(chosen.path, f.path));
        if (isExportFile(*parts, kDiskFolder, {".vhdx", ".vhd", ".avhdx", ".avhd"}))
            v.vhds.push_back(fullPath(chosen.path, f.path));
    }
    if (configs.size() == 1) v.configFile = configs.front();

    // 2. Test-VHD on each virtual disk.
    if (v.files.outcome != CheckStatus::Passed) {
        v.disks.summary = "skipped: the files do not match the manifest";
    } else {
        v.disks.outcome = CheckStatus::Passed;
        for (const std::string& disk : v.vhds) {
            PowerShellRun run = engine.runScript(scripts::testVHD(disk));
            if (!run.ok()) {
                v.disks.problems.push_back({disk, failureReason(run)});
            } else if (lastLine(run.output) != "True") {
                v.disks.problems.push_back(
                    {disk, fmt::format("Test-VHD answered '{}': the disk is not usable",
                                       lastLine(run.output))});
            }
        }
        if (!v.disks.problems.empty())
            v.disks.outcome = CheckStatus::Failed;
        else
            v.disks.summary = v.vhds.empty() ? std::string("no virtual hard disks in the export")
                                             : countText(v.vhds.size(), "virtual hard disk",
                                                         "virtual hard disks");
    }

    // 3. Compare-VM against the configuration.
    if (v.disks.outcome != CheckStatus::Passed) {
        v.compare.summary = v.files.outcome != CheckStatus::Passed
                                ? "skipped: the files do not match the manifest"
                                : "skipped: a virtual hard disk is not usable";
    } else if (configs.size() != 1) {
        v.compare.outcome = CheckStatus::Failed;
        v.compare.problems.push_back(
            {chosen.path,
             configs.empty()
                 ? "the export holds no virtual machine configuration (a .vmcx file in its Virtual "
                   "Machines folder)"
                 : "the export holds more than one virtual machine configuration"});
    } else {
        PowerShellRun run = engine.runScript(scripts::compareVM(v.configFile, to));
        if (!run.ok()) {
            v.compare.outcome = CheckStatus::Failed;
            v.compare.problems.push_back({v.configFile, failureReason(run)});
        } else {
            v.compare.outcome = CheckStatus::Passed;
            v.incompatibilities = parseIncompatibilities(run.output);
            v.compare.summary =
                v.incompatibilities.empty()
                    ? std::string("no incompatibilities with this host")
                    : countText(v.incompatibilities.size(), "incompatibility", "incompatibilities");
        }
    }
    v.verdict = verdictOf(v.files, v.disks, v.compare, v.incompatibilities);
    return v;
}

namespace {

void printCheck(std::ostream& out, const char* name, const CheckResult& c) {
    switch (c.outcome) {
        case CheckStatus::Passed:
            out << name << ": OK (" << c.summary << ")\n";
            break;
        case CheckStatus::Failed:
            out << name << ": FAILED\n";
            break;
        case CheckStatus::Skipped:
            out << name << ": " << c.summary << "\n";
            break;
    }
    for (const VerifyProblem& p : c.problems) out << "  " << p.subject << ": " << p.text << "\n";
}

}  // namespace

void printVerification(std::ostream& out, const Verification& v) {
    printCheck(out, "Files", v.files);
    printCheck(out, "Test-VHD", v.disks);
    printCheck(out, "Compare-VM", v.compare);
    for (const Incompatibility& i : v.incompatibilities)
        out << "  " << i.message << " (MessageId " << i.messageId << "): "
            << (resolvedByRestore(i)
                    ? "the restore disconnects this network adapter from the switch"
                    : "a restore cannot resolve this on this host")
            << "\n";
    out << "Verdict: " << verdictText(v.verdict) << "\n";
}

int verifyBackup(const BackupEngine& engine, const std::string& jobID, const std::string& from,
                 const ExportFileCheck& checkFiles) {
    std::optional<Job> job = engine.store.findJob(jobID);
    if (!job) {
        TOLM_LOG("ERROR: Job not found with JobID: {}\n", jobID);
        engine.out << "Job not found with JobID: " << jobID << '\n';
        return 1;
    }
    auto chosen = chooseExport(engine.store.backupRoot(), *job, from);
    if (!chosen) {
        TOLM_LOG("Verification of a backup of VM '{}' (JobID: {}) failed: {}\n", job->VMName,
                 job->JobID, chosen.error());
        engine.out << "Verification failed: " << chosen.error().message
                   << "\nVerdict: " << verdictText(Verdict::NotRestorable) << "\n";
        return 1;
    }
    engine.out << "Verifying the backup of VM '" << job->VMName << "' (JobID: " << job->JobID
               << ") in " << chosen->path << "\n";
    Verification v = verifyExport(engine, *chosen, std::nullopt, checkFiles);
    std::ostringstream text;
    printVerification(text, v);
    engine.out << text.str();
    engine.out.flush();
    TOLM_LOG("Verification of the backup of VM '{}' (JobID: {}) in {}:\n{}", job->VMName,
             job->JobID, chosen->path, text.str());
    return v.verdict == Verdict::NotRestorable ? 1 : 0;
}

Status verifyAfterBackup(const BackupEngine& engine, const Job& job,
                         const std::string& exportFolder, const ExportFileCheck& checkFiles,
                         const std::optional<Error>& checksumError) {
    std::string text;
    Verdict verdict = Verdict::NotRestorable;
    if (checksumError) {
        // The run could not hash every file: the files are not what a check
        // can vouch for, and the later checks are left out.
        text = fmt::format("Files: FAILED\n  {}: {}\nVerdict: {}\n", exportFolder,
                           checksumError->message, verdictText(verdict));
    } else if (auto chosen = chooseExport({}, job, exportFolder); !chosen) {
        text = fmt::format("Verdict: {}: {}\n", verdictText(verdict), chosen.error().message);
    } else {
        Verification v = verifyExport(engine, *chosen, std::nullopt, checkFiles);
        if (engine.cancelled()) {
            // The service's stop ended the checks: no verdict, no event.
            TOLM_LOG(
                "The verification of the backup of VM '{}' (JobID: {}) in {} was ended by "
                "the service stop\n",
                job.VMName, job.JobID, exportFolder);
            return fail(Error(ErrorKind::Cancelled, "the verification was cancelled"));
        }
        std::ostringstream out;
        printVerification(out, v);
        text = out.str();
        verdict = v.verdict;
    }
    const bool good = verdict != Verdict::NotRestorable;
    const std::string head =
        good ? fmt::format("Backup of VM '{}' (JobID: {}) in {} verified: {}", job.VMName,
                           job.JobID, exportFolder, verdictText(verdict))
             : fmt::format("Verification of the backup of VM '{}' (JobID: {}) in {} failed: {}",
                           job.VMName, job.JobID, exportFolder, verdictText(verdict));
    TOLM_LOG("{}\n{}", head, text);
    std::string event = head + "\n" + text;
    if (!good && !engine.logFile.empty()) event += "Log file: " + engine.logFile + "\n";
    engine.event(good ? EventType::Information : EventType::Error,
                 good ? event_id::kBackupVerified : event_id::kBackupVerificationFailed, event);
    if (good) return ok();
    return fail(head);
}

Status verifyMadeBackup(const BackupEngine& engine, const MadeBackup& made) {
    // The run has just hashed these very files into the manifest: hashing
    // them again would double the reading of the export and prove nothing
    // more. The rest of the file check (every file there with its size,
    // nothing else) still runs.
    ExportFileCheck sizesOnly = [](const platform::OpenFolder& folder, const Manifest& manifest,
                                   const CancelToken* cancel) {
        Manifest m = manifest;
        for (ManifestFile& f : m.files) f.sha256.reset();
        return checkExportFiles(folder, m, cancel);
    };
    return verifyAfterBackup(engine, made.job, made.exportFolder, sizesOnly, made.checksumError);
}

}  // namespace tolm
