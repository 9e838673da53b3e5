#include "folder/folder_browser.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "backup/scripts.h"
#include "base/text.h"
#include "console/answers.h"
#include "folder/folder_validation.h"
#include "util/log.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// An empty name joins to `base` itself, without a trailing separator.
std::string joinPath(const std::string& base, const std::string& name) {
    if (name.empty()) return base;
    return pathString(u8path(base) / u8path(name));
}

// Prints "Operation cancelled." for the levels that end the dialogue.
ChangeOutcome cancelled(std::ostream& out) {
    out << "Operation cancelled.\n" << std::flush;
    return ChangeOutcome::Unchanged;
}

}  // namespace

std::vector<std::string> getAvailableDrives(ConsoleContext& ctx) {
    std::vector<std::string> entries;
    for (const auto& drive : ctx.driveRoots()) {
        if (drive.letter == 0) {
            entries.push_back(drive.root);
            continue;
        }
        PowerShellRun run = ctx.powerShell.run(scripts::driveQuery(drive.letter));
        if (!run.ok() || trimSpace(run.output).empty()) {
            entries.push_back(drive.root);
        } else {
            entries.push_back(fmt::format("{} (Drive {}:)", drive.root, drive.letter));
        }
    }
    return entries;
}

Result<std::vector<std::string>> listFoldersInDirectory(const std::string& path) {
    std::error_code ec;
    fs::directory_iterator it(u8path(path), ec), end;
    std::vector<std::string> names;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        if (it->is_directory(dec)) names.push_back(pathString(it->path().filename()));
    }
    if (ec) return failf("open {}: {}", path, ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

std::string createNewFolder(ConsoleContext& ctx, const std::string& basePath) {
    std::ostream& out = ctx.out;
    for (;;) {
        Answer name = ask(ctx.in, out, "\n📝 Enter new folder name: ");
        if (name.word.empty()) {
            out << "❌ Folder name cannot be empty.\n" << std::flush;
            if (name.endOfInput) return "";
            continue;
        }
        std::string clean = cleanFolderName(name.word);
        if (clean != name.word) out << fmt::format("⚠️ Folder name cleaned to: {}\n", clean);
        std::string target = joinPath(basePath, clean);
        out << fmt::format("📁 Will create: {}\n", target);

        std::string confirm =
            upperAscii(ask(ctx.in, out, "✅ Create this folder? [Y/N/T(ry again)]: ").word);
        if (confirm == "T") continue;
        if (confirm != "Y") return "";

        std::error_code ec;
        fs::create_directories(u8path(target), ec);
        if (ec) {
            out << fmt::format("❌ Failed to create folder: mkdir {}: {}\n", target, ec.message());
            if (isYes(ask(ctx.in, out, "🔄 Try again? [Y/N]: "))) continue;
            return "";
        }
        out << fmt::format("✅ Folder created successfully: {}\n", target);
        Answer use =
            ask(ctx.in, out, "📂 Use this folder or create another? [U(se)/C(reate another)]: ");
        if (upperAscii(use.word) == "U") return target;
        // Asking for another name at the end of input would only read an
        // empty name: end here, the folder just made stays.
        if (use.endOfInput) return "";
    }
}

std::optional<std::string> browseFoldersInPath(ConsoleContext& ctx, const std::string& basePath) {
    std::ostream& out = ctx.out;
    std::string current = basePath;
    for (;;) {
        out << fmt::format("\n📂 Current location: {}\n", current);
        auto folders = listFoldersInDirectory(current);
        if (!folders) {
            out << fmt::format("❌ Error reading directory: {}\n", folders.error()) << std::flush;
            return std::nullopt;
        }
        out << "\n📁 Available folders:\n";
        for (size_t i = 0; i < folders->size(); ++i)
            out << fmt::format("  {}. {}\n", i + 1, (*folders)[i]);
        out << "  A. Use current directory\n"
            << "  N. Create new folder here\n";
        const bool atRoot = isOwnParent(u8path(current));
        out << (atRoot ? "  B. Back to drive selection\n" : "  B. Go back (parent directory)\n");
        out << "  C. Cancel\n\n";

        Answer a = ask(ctx.in, out, "Select option (number/A/N/B/C): ");
        std::string upper = upperAscii(a.word);
        if (upper.size() == 1 && (upper == "C" || upper == "A" || upper == "N" || upper == "B")) {
            if (upper == "C") return std::nullopt;
            if (upper == "A") return current;
            if (upper == "N") {
                std::string made = createNewFolder(ctx, current);
                if (!made.empty()) return made;
            } else if (atRoot) {
                return std::string(kGoBackToDrives);
            } else {
                current = pathString(parentOf(u8path(current)));
            }
        } else if (auto n = answerNumber(a); !n) {
            out << "❌ Invalid choice. Please try again.\n";
        } else if (*n < 1 || static_cast<unsigned long long>(*n) > folders->size()) {
            out << fmt::format("❌ Invalid folder number. Please select 1-{}.\n", folders->size());
        } else {
            current = joinPath(current, (*folders)[static_cast<size_t>(*n - 1)]);
        }
        if (a.endOfInput) return std::nullopt;  // would ask again at the end of input: cancel
    }
}

ChangeOutcome browseAndSetBackupFolder(ConsoleContext& ctx) {
    std::ostream& out = ctx.out;
    TOLM_LOGP("=== INTERACTIVE BACKUP FOLDER BROWSER ===");
    if (refuseUnreadableJobsFile(ctx)) return ChangeOutcome::NotSaved;

    for (;;) {
        out << "\n=== Interactive Backup Folder Browser ===\n"
            << fmt::format("Current backup folder: {}\n\n", ctx.store.backupFolder());
        const std::vector<std::string> drives = getAvailableDrives(ctx);
        if (drives.empty()) {
            out << "❌ No drives found. Operation cancelled.\n" << std::flush;
            return ChangeOutcome::Unchanged;
        }
        out << "📁 Available drives:\n";
        for (size_t i = 0; i < drives.size(); ++i)
            out << fmt::format("  {}. {}\n", i + 1, drives[i]);
        out << "  0. Enter custom UNC path\n\n";

        long long choice = 0;
        for (;;) {
            Answer a = ask(ctx.in, out, "Select drive (number): ");
            auto n = answerNumber(a);
            if (!n) {
                out << "❌ Invalid input. Please enter a number.\n";
            } else if (*n < 0 || static_cast<unsigned long long>(*n) > drives.size()) {
                out << fmt::format("❌ Invalid choice. Please select 0-{}.\n", drives.size());
            } else {
                choice = *n;
                break;
            }
            if (a.endOfInput) return cancelled(out);
        }

        std::string basePath;
        if (choice > 0) {
            basePath = drives[static_cast<size_t>(choice - 1)];
            if (auto cut = basePath.find(" (Drive "); cut != std::string::npos)
                basePath.resize(cut);
        } else {
            out << "\n📂 Enter custom path (e.g., \\\\Server\\Share):\n";
            Answer p = ask(ctx.in, out, "Path: ");
            if (p.word.empty()) {
                out << "❌ No path entered. Starting over.\n";
                if (p.endOfInput) return cancelled(out);
                continue;
            }
            basePath = p.word;
        }

        auto selected = browseFoldersInPath(ctx, basePath);
        if (!selected) {
            if (isYes(ask(ctx.in, out, "\n🔄 Start over? [Y/N]: "))) continue;
            return cancelled(out);
        }
        if (*selected == kGoBackToDrives) {
            out << "\n🔙 Returning to drive selection...\n";
            continue;
        }

        out << "\n📋 Final verification:\n"
            << fmt::format("  Selected folder: {}\n", *selected)
            << fmt::format("  Existing folder: {}\n", ctx.store.backupFolder());
        std::string confirm =
            upperAscii(ask(ctx.in, out, "\n✅ Use this backup folder? [Y/N/R(estart)]: ").word);
        if (confirm == "R") continue;
        if (confirm != "Y") return cancelled(out);

        if (performFinalValidation(*selected, out)) {
            return setBackupFolder(ctx, *selected);
        }
        if (isYes(ask(ctx.in, out, "\n🔄 Start over after validation error? [Y/N]: "))) continue;
        return cancelled(out);
    }
}

}  // namespace tolm
