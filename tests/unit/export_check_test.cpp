// The check of an export's files against its manifest: each kind of damage
// is named with its file; links are never followed; the manifest records
// checksums only where the job asked for them, and older manifests read
// and write as before.
#include "backup/export_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "test_util.h"

namespace tolm {

void PrintTo(const ExportFileProblem& p, std::ostream* os) {
    *os << p.file << ": " << p.problem;
}

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

const std::string kDisk = "Web01/Virtual Hard Disks/Web01.vhdx";
const std::string kConfig = "Web01/Virtual Machines/ABC.vmcx";

// An export of two files, and its complete manifest with or without
// checksums.
struct Export {
    TempDir tmp;
    fs::path root = tmp.path() / "Web01_20250101_020000";
    std::string disk = std::string(5000, 'd');
    std::string config = "<config/>";

    Export() {
        writeFile(root / kDisk, disk);
        writeFile(root / kConfig, config);
        writeFile(root / std::string(kManifestName), "{}");
    }
    Manifest manifest(bool checksums) const {
        Manifest m;
        m.vm = "Web01";
        m.jobID = "1";
        m.started = "2025-01-01 02:00:00";
        m.startedUnix = 1735696800;
        m.complete = true;
        m.completed = "2025-01-01 02:10:00";
        m.files = {{kConfig, static_cast<std::int64_t>(config.size()), std::nullopt},
                   {kDisk, static_cast<std::int64_t>(disk.size()), std::nullopt}};
        if (checksums) {
            m.files[0].sha256 = platform::sha256Of(config.data(), config.size());
            m.files[1].sha256 = platform::sha256Of(disk.data(), disk.size());
        }
        m.size = static_cast<std::int64_t>(disk.size() + config.size());
        return m;
    }
    std::vector<ExportFileProblem> check(const Manifest& m) const {
        auto folder = platform::OpenFolder::open(root.string());
        EXPECT_TRUE(folder) << folder.error().message;
        auto r = checkExportFiles(*folder, m);
        if (!r) {
            ADD_FAILURE() << r.error().message;
            return {};
        }
        return std::move(*r);
    }
};

using Problems = std::vector<ExportFileProblem>;

TEST(ExportCheckTest, EachDamageIsNamedWithItsFile) {
    struct Case {
        const char* what;
        bool checksums;
        std::function<void(const Export&)> damage;
        Problems expected;
    };
    const fs::path outside = fs::temp_directory_path();
    const Case cases[] = {
        {"intact, with checksums", true, [](const Export&) {}, {}},
        {"intact, without checksums", false, [](const Export&) {}, {}},
        {"a missing file",
         true,
         [](const Export& e) { fs::remove(e.root / kDisk); },
         {{kDisk, "missing"}}},
        {"a shorter file",
         false,
         [](const Export& e) { fs::resize_file(e.root / kDisk, 4000); },
         {{kDisk, "size 4000 bytes, expected 5000"}}},
        {"a flipped byte, with checksums",
         true,
         [](const Export& e) {
             std::fstream f(e.root / kDisk, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4321);
             f.put('e');
         },
         {{kDisk, "checksum differs"}}},
        {"a flipped byte goes unseen without checksums",
         false,
         [](const Export& e) {
             std::fstream f(e.root / kDisk, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4321);
             f.put('e');
         },
         {}},
        {"an extra file inside the VM's folder",
         true,
         [](const Export& e) { writeFile(e.root / "Web01" / "Snapshots" / "x.vmrs", "x"); },
         {{"Web01/Snapshots/x.vmrs", "not in the manifest"}}},
        {"an extra file beside the VM's folder",
         false,
         [](const Export& e) { writeFile(e.root / "notes.txt", "x"); },
         {{"notes.txt", "not in the manifest"}}},
        {"a link in place of the file, to a file of the same content",
         true,
         [](const Export& e) {
             fs::rename(e.root / kDisk, e.root / "disk-elsewhere");
             fs::create_symlink(e.root / "disk-elsewhere", e.root / kDisk);
         },
         {{kDisk, "a link in place of the file"}, {"disk-elsewhere", "not in the manifest"}}},
        {"a link in place of the VM's folder",
         true,
         [outside](const Export& e) {
             fs::rename(e.root / "Web01", e.root.parent_path() / "moved");
             fs::create_directory_symlink(e.root.parent_path() / "moved", e.root / "Web01");
         },
         {{"Web01", "not in the manifest (a link)"}, {kDisk, "missing"}, {kConfig, "missing"}}},
        {"a folder in place of the file",
         false,
         [](const Export& e) {
             fs::remove(e.root / kDisk);
             fs::create_directories(e.root / kDisk / "inner");
             writeFile(e.root / kDisk / "inner" / "f", "f");
         },
         {{kDisk, "missing"}, {kDisk + "/inner/f", "not in the manifest"}}},
        {"a pipe in place of the file",
         true,
         [](const Export& e) {
             fs::remove(e.root / kDisk);
             ASSERT_EQ(::mkfifo((e.root / kDisk).c_str(), 0600), 0);
         },
         {{kDisk, "not a regular file"}}},
    };
    for (const Case& c : cases) {
        Export e;
        c.damage(e);
        Problems got = e.check(e.manifest(c.checksums));
        // A differing checksum names both digests after the words.
        for (auto& p : got)
            if (p.problem.starts_with("checksum differs")) {
                EXPECT_NE(p.problem.find(platform::sha256Hex(*e.manifest(true).files[1].sha256)),
                          std::string::npos)
                    << p.problem;
                p.problem = "checksum differs";
            }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(ExportCheckTest, AnIncompleteManifestOrAnUnreadableFolderCannotBeChecked) {
    Export e;
    Manifest m = e.manifest(true);
    m.complete = false;
    auto folder = platform::OpenFolder::open(e.root.string());
    ASSERT_TRUE(folder);
    auto r = checkExportFiles(*folder, m);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("not complete"), std::string::npos) << r.error().message;

    CancelToken stop;
    stop.cancel();
    auto cancelled = checkExportFiles(*folder, e.manifest(true), &stop);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());
}

// A manifest written before checksums existed reads, and writes back
// byte for byte; one with checksums reads them back; a checksum that is no
// SHA-256 makes it no manifest.
TEST(ExportCheckTest, ManifestsWithAndWithoutChecksums) {
    const std::string old =
        "{\n"
        "  \"format\": 1,\n"
        "  \"vm_name\": \"Web01\",\n"
        "  \"job_id\": \"1\",\n"
        "  \"started\": \"2025-01-01 02:00:00\",\n"
        "  \"started_unix\": 1735696800,\n"
        "  \"complete\": true,\n"
        "  \"completed\": \"2025-01-01 02:10:00\",\n"
        "  \"size\": 5009,\n"
        "  \"files\": [\n"
        "    {\n"
        "      \"path\": \"Web01/Virtual Machines/ABC.vmcx\",\n"
        "      \"size\": 9\n"
        "    },\n"
        "    {\n"
        "      \"path\": \"Web01/Virtual Hard Disks/Web01.vhdx\",\n"
        "      \"size\": 5000\n"
        "    }\n"
        "  ]\n"
        "}\n";
    Export e;
    auto read = parseManifest(old);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, e.manifest(false));
    EXPECT_EQ(manifestText(*read), old);

    const Manifest withSums = e.manifest(true);
    const std::string text = manifestText(withSums);
    EXPECT_NE(text.find("\"size\": 9,\n      \"sha256\": \"" +
                        platform::sha256Hex(*withSums.files[0].sha256) + "\"\n"),
              std::string::npos)
        << text;
    auto back = parseManifest(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, withSums);

    // One file with a checksum, one without: both read as written.
    Manifest mixed = withSums;
    mixed.files[0].sha256.reset();
    EXPECT_EQ(parseManifest(manifestText(mixed)), mixed);

    const std::string sum = platform::sha256Hex(*withSums.files[0].sha256);
    for (const std::string& bad : {std::string("\"\""), std::string("7"), "\"" + sum + "0\"",
                                   "\"" + sum.substr(0, 63) + "Z\"", std::string("null")}) {
        std::string damaged = text;
        const std::string was = "\"" + sum + "\"";
        damaged.replace(damaged.find(was), was.size(), bad);
        EXPECT_FALSE(parseManifest(damaged)) << bad;
    }
}

// A manifest with checksums still proves its folder: the proof compares
// paths and sizes.
TEST(ExportCheckTest, ChecksumsDoNotChangeTheProofOfAFolder) {
    Export e;
    auto folder = platform::OpenFolder::open(e.root.string());
    ASSERT_TRUE(folder);
    EXPECT_TRUE(checkManifestAgainstFolder(*folder, e.manifest(true)));
    EXPECT_TRUE(checkManifestAgainstFolder(*folder, e.manifest(false)));
}

}  // namespace
}  // namespace tolm
