// A temporary folder and a file writer for every level of tests: the unit
// tests (tests/unit/test_util.h) and the black-box harness (harness.h) both
// take theirs from here. Header only, standard library only, so that it
// needs neither the core library nor the harness.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tolm::testing {

// A fresh folder below the system temp folder, removed with all it holds
// when the TempDir goes. `prefix` names the folder for a reader of /tmp.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "tolm-test") {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / std::string(prefix)).string() + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken the owner's rights away to provoke a failure.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder, or `child` below it, as text.
    std::string str(std::string_view child = {}) const {
        return child.empty() ? path_.string() : (path_ / std::string(child)).string();
    }
    std::string file(std::string_view name) const { return str(name); }

  private:
    std::filesystem::path path_;
};

// Writes `bytes` to the file at `path`, replacing it; the folders above it
// are made when missing.
inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace tolm::testing
