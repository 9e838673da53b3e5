#include "backup/export_check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>

namespace tolm {
namespace {

// A temporary file that a replacement of the manifest left behind.
bool isManifestLeftover(std::string_view name) {
    return name.size() > kManifestName.size() && name.starts_with(kManifestName) &&
           name.substr(kManifestName.size()).starts_with(".tmp-");
}

std::string entryKind(platform::EntryType type) {
    switch (type) {
        case platform::EntryType::Link:
            return "a link";
        case platform::EntryType::Folder:
            return "a folder";
        case platform::EntryType::File:
            return "a file";
        case platform::EntryType::Other:
            break;
    }
    return "not a regular file";
}

}  // namespace

Result<platform::FileHash> hashExportFile(const platform::OpenFolder& exportFolder,
                                          const std::string& path, const CancelToken* cancel) {
    std::optional<platform::OpenFolder> below;
    const platform::OpenFolder* at = &exportFolder;
    std::string_view rest = path;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        auto sub = at->openFolder(rest.substr(0, slash));
        if (!sub) return fail(sub.error());
        below.emplace(std::move(*sub));
        at = &*below;
        rest.remove_prefix(slash + 1);
    }
    return at->hashFile(rest, cancel);
}

Result<std::vector<ExportFileProblem>> checkExportFiles(const platform::OpenFolder& exportFolder,
                                                        const Manifest& manifest,
                                                        const CancelToken* cancel) {
    if (!manifest.complete)
        return failf("the backup in {} is not complete: its manifest has no file list",
                     exportFolder.path());
    auto entries = platform::listTree(exportFolder);
    if (!entries) return fail(entries.error());
    std::map<std::string, platform::TreeEntry> present;
    for (auto& e : *entries) {
        if (e.name == kManifestName || isManifestLeftover(e.name)) continue;
        std::string name = e.name;
        present.emplace(std::move(name), std::move(e));
    }

    std::vector<ExportFileProblem> problems;
    std::map<std::string, bool> listed;
    for (const ManifestFile& f : manifest.files) {
        listed[f.path] = true;
        auto it = present.find(f.path);
        if (it == present.end()) {
            problems.push_back({f.path, "missing"});
            continue;
        }
        const platform::TreeEntry& e = it->second;
        if (e.type == platform::EntryType::Link) {
            problems.push_back({f.path, "a link in place of the file"});
            continue;
        }
        if (e.type != platform::EntryType::File) {
            problems.push_back({f.path, "not a regular file"});
            continue;
        }
        if (e.size != f.size) {
            problems.push_back({f.path, fmt::format("size {} bytes, expected {}", e.size, f.size)});
            continue;
        }
        if (!f.sha256) continue;
        auto hash = hashExportFile(exportFolder, f.path, cancel);
        if (!hash) {
            if (hash.error().isCancelled()) return fail(hash.error());
            problems.push_back({f.path, fmt::format("cannot be checked: {}", hash.error())});
            continue;
        }
        if (hash->size != f.size) {
            problems.push_back(
                {f.path, fmt::format("size {} bytes, expected {}", hash->size, f.size)});
            continue;
        }
        if (hash->sha256 != *f.sha256)
            problems.push_back({f.path, fmt::format("checksum differs: SHA-256 {}, expected {}",
                                                    platform::sha256Hex(hash->sha256),
                                                    platform::sha256Hex(*f.sha256))});
    }
    for (const auto& [path, e] : present) {
        if (listed.contains(path)) continue;
        problems.push_back(
            {path, e.type == platform::EntryType::File
                       ? std::string("not in the manifest")
                       : fmt::format("not in the manifest ({})", entryKind(e.type))});
    }
    // By path, then by problem, so that a manifest naming a file twice still
    // gives one order.
    std::sort(problems.begin(), problems.end(),
              [](const ExportFileProblem& a, const ExportFileProblem& b) {
                  return std::tie(a.file, a.problem) < std::tie(b.file, b.problem);
              });
    return problems;
}

}  // namespace tolm
