/*
 * Clears stale temporary files by scanning the target's folder for names with the prefix that
 * writeFileAtomically gives them; a file that cannot be removed is passed over.
 */
#include "platform/file.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"

namespace tolm::platform {

void removeLeftoverTempFiles(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path target = u8path(path);
    const std::string prefix = pathString(target.filename()) + ".tmp-";
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        std::string name = pathString(entry.path().filename());
        // For "a.txt", "a.txt.tmp-12-0" matches, but a bare "a.txt.tmp-" does not.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code kindEc;
        if (!entry.is_regular_file(kindEc)) continue;
        std::error_code rmEc;
        fs::remove(entry.path(), rmEc);
    }
}

}  // namespace tolm::platform
