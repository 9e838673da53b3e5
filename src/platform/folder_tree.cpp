#include "platform/folder_tree.h"

#include <algorithm>
#include <utility>

namespace tolm::platform {
namespace {

// Adds the entries below `folder` to `out`, their names prefixed by `prefix`.
Status addTree(const OpenFolder& folder, const std::string& prefix, std::vector<TreeEntry>& out) {
    auto entries = folder.list();
    if (!entries) return fail(entries.error());
    for (TreeEntry& e : *entries) {
        std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
        if (e.type != EntryType::Folder) {
            e.name = std::move(rel);
            out.push_back(std::move(e));
            continue;
        }
        auto sub = folder.openFolder(e.name);
        if (!sub) return fail(sub.error());
        if (Status s = addTree(*sub, rel, out); !s) return s;
    }
    return ok();
}

}  // namespace

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

OpenFolder::~OpenFolder() {
    close();
}

std::string OpenFolder::childPath(std::string_view name) const {
    std::string p = path_;
    if (!p.empty() && p.back() != '/' && p.back() != '\\') p += kFolderSeparator;
    p += name;
    return p;
}

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Result<std::vector<TreeEntry>> listTree(const OpenFolder& folder) {
    std::vector<TreeEntry> out;
    if (Status s = addTree(folder, "", out); !s) return fail(s.error());
    std::sort(out.begin(), out.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    return out;
}

}  // namespace tolm::platform
