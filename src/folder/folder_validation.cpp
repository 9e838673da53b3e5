#include "folder/folder_validation.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/text.h"
#include "platform/file.h"
#include "util/log.h"
#include "util/time_format.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// Writes the four bytes "test" into a new file in `dir` and removes it again.
// The file is made only if nothing of that name exists, so a file of the
// user's that happens to carry the name is never written over or removed:
// when `name` ("<stem>.tmp") is taken, "<stem>-1.tmp", "<stem>-2.tmp", ... are
// tried instead. The error, if any, is that of the first name.
constexpr int kTestFileNames = 10;

Status writeTestFile(const fs::path& dir, std::string_view name) {
    const std::string_view stem = name.substr(0, name.rfind('.'));
    std::optional<Error> first;
    for (int n = 0; n < kTestFileNames; ++n) {
        const std::string candidate =
            n == 0 ? std::string(name) : fmt::format("{}-{}.tmp", stem, n);
        const fs::path file = dir / u8path(candidate);
        bool exists = false;
        Status made = platform::writeNewFile(pathString(file), "test", &exists);
        if (made) {
            std::error_code ec;
            fs::remove(file, ec);  // ours; one left behind is harmless
            return ok();
        }
        if (!first) first = made.error();
        if (!exists) break;
    }
    return fail(*first);
}

bool doesNotExist(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return st.type() == fs::file_type::not_found;
}

// A share root "\\Server\Share" (Windows): a UNC root name and one element.
bool isShareRoot(const fs::path& p) {
    const std::string rootName = pathString(p.root_name());
    if (rootName.size() < 3) return false;
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (!sep(rootName[0]) || !sep(rootName[1])) return false;
    auto rel = p.relative_path();
    return std::distance(rel.begin(), rel.end()) <= 1;
}

fs::path withoutTrailingSeparators(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

}  // namespace

fs::path parentOf(const fs::path& p) {
    fs::path q = withoutTrailingSeparators(p);
    if (!q.has_relative_path() || isShareRoot(q)) return p;
    fs::path parent = q.parent_path();
    if (parent.empty()) return fs::path(".");
    return parent;
}

bool isOwnParent(const fs::path& p) {
    fs::path q = withoutTrailingSeparators(p);
    return !q.has_relative_path() || isShareRoot(q) || q == fs::path(".");
}

bool performFinalValidation(const std::string& path, std::ostream& out) {
    out << fmt::format("\n🔍 Performing final validation of: {}\n", path);
    const fs::path dir = u8path(path);
    if (doesNotExist(dir)) {
        out << fmt::format("❌ Path does not exist: {}\n", path) << std::flush;
        return false;
    }
    if (auto w = writeTestFile(dir, "tolm_write_test.tmp"); !w) {
        out << fmt::format("❌ Cannot write to directory: {}\n", w.error())
            << "   This directory cannot be used for backups.\n"
            << std::flush;
        return false;
    }
    std::error_code ec;
    auto modified = fs::last_write_time(dir, ec);
    if (!ec) {
        auto sys = std::chrono::time_point_cast<SystemTime::duration>(
            fs::file_time_type::clock::to_sys(modified));
        out << "✅ Directory exists and is writable\n"
            << fmt::format("   Last modified: {}\n", formatStamp(sys));
    }
    out << "✅ All validation checks passed!\n" << std::flush;
    return true;
}

std::optional<std::string> validateBackupPath(const std::string& path, std::ostream& out) {
    if (trimSpace(path).empty()) {
        out << "❌ Error: Backup path cannot be empty\n" << std::flush;
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path absPath = fs::absolute(u8path(path), ec);
    if (ec) {
        out << fmt::format("❌ Error: Invalid path format: {}\n", ec.message()) << std::flush;
        return std::nullopt;
    }
    const std::string abs = pathString(absPath);
    const fs::path parentDir = parentOf(absPath);
    if (doesNotExist(parentDir)) {
        out << fmt::format("❌ Error: Parent directory does not exist: {}\n", pathString(parentDir))
            << "  Please ensure the drive and parent folders exist\n"
            << std::flush;
        return std::nullopt;
    }
    if (doesNotExist(absPath)) {
        out << fmt::format("📁 Directory doesn't exist. Creating: {}\n", abs);
        fs::create_directories(absPath, ec);
        if (ec) {
            out << fmt::format("❌ Error: Cannot create directory: mkdir {}: {}\n", abs,
                               ec.message())
                << std::flush;
            return std::nullopt;
        }
        out << "✓ Directory created successfully\n";
    }
    if (auto w = writeTestFile(absPath, "test_write_permissions.tmp"); !w) {
        out << fmt::format("❌ Error: No write permissions to: {}\n", abs)
            << fmt::format("  Error: {}\n", w.error()) << std::flush;
        return std::nullopt;
    }
    out << fmt::format("✓ Path validation successful: {}\n", abs) << std::flush;
    return abs;
}

ChangeOutcome setBackupFolder(ConsoleContext& ctx, const std::string& path) {
    TOLM_LOGP("=== SETTING BACKUP FOLDER ===");
    TOLM_LOG("Attempting to set backup folder to: {}\n", path);
    if (refuseUnreadableJobsFile(ctx)) return ChangeOutcome::NotSaved;
    const std::optional<std::string> absPath = validateBackupPath(path, ctx.out);
    if (!absPath) return ChangeOutcome::Unchanged;

    const std::string oldFolder = ctx.store.backupFolder();
    ctx.store.setBackupFolder(*absPath);
    if (auto saved = ctx.store.saveJobs(); !saved) {
        TOLM_LOG("ERROR: Failed to save configuration: {}\n", saved.error());
        ctx.out << fmt::format("Failed to save backup folder setting: {}\n", saved.error())
                << std::flush;
        ctx.store.setBackupFolder(oldFolder);
        return ChangeOutcome::NotSaved;
    }
    ctx.out << "✓ Backup folder updated successfully\n"
            << fmt::format("  Old: {}\n", oldFolder) << fmt::format("  New: {}\n", *absPath)
            << std::flush;
    TOLM_LOG("Backup folder updated from {} to {}\n", oldFolder, *absPath);
    TOLM_LOGP("=== BACKUP FOLDER UPDATE COMPLETE ===");
    if (ctx.notifyServiceUpdate) ctx.notifyServiceUpdate("Backup folder configuration updated");
    return ChangeOutcome::Saved;
}

}  // namespace tolm
