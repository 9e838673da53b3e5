// Checksums in a backup's manifest, shared by the Linux and Wine black-box
// tests: the digests tolm recorded, checked against sha256sum's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "harness.h"

namespace tolm::test {

// sha256sum's digest of `file`, in upper case as tolm writes it; empty when
// it fails.
inline std::string sha256sumOf(const std::filesystem::path& file) {
    const std::string cmd = "sha256sum -b '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    if (::pclose(p) != 0 || !read) return {};
    std::string digest(line, std::min<size_t>(64, std::strlen(line)));
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
}

// Every file of the complete manifest in `exportFolder` has the SHA-256
// sha256sum gives for it (`withSums`), or none has one (!withSums). Returns
// the number of files checked.
inline size_t expectManifestChecksums(const std::filesystem::path& exportFolder, bool withSums) {
    const nlohmann::json m = nlohmann::json::parse(readFile(exportFolder / "tolm-backup.json"));
    EXPECT_TRUE(m["complete"].get<bool>()) << m.dump(2);
    size_t n = 0;
    for (const auto& f : m["files"]) {
        ++n;
        const std::string path = f["path"].get<std::string>();
        if (!withSums) {
            EXPECT_FALSE(f.contains("sha256")) << path;
            continue;
        }
        if (!f.contains("sha256")) {
            ADD_FAILURE() << "no checksum for " << path;
            continue;
        }
        EXPECT_EQ(f["sha256"].get<std::string>(), sha256sumOf(exportFolder / path)) << path;
    }
    return n;
}

}  // namespace tolm::test
