// Working below an open folder without following links: removal, listing
// and capped reads, against links and folders swapped while open.
#include "platform/folder_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_util.h"

namespace tolm::platform {
namespace {

namespace fs = std::filesystem;
using tolm::testing::TempDir;
using tolm::testing::writeFile;

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FolderTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(outside() / "keep.txt", "keep");
        writeFile(outside() / "sub" / "deep.txt", "deep");
        fs::create_directories(root());
    }
    fs::path root() const { return tmp.path() / "root"; }
    fs::path outside() const { return tmp.path() / "outside"; }
    void expectOutsideIntact() {
        EXPECT_EQ(readText(outside() / "keep.txt"), "keep");
        EXPECT_EQ(readText(outside() / "sub" / "deep.txt"), "deep");
    }
    OpenFolder openRoot() {
        auto r = OpenFolder::open(root().string());
        EXPECT_TRUE(r) << r.error().message;
        return std::move(*r);
    }

    TempDir tmp;
};

// A tree holding links of every kind: removing it removes the links as
// themselves and leaves what they point to as it is.
TEST_F(FolderTreeTest, RemoveTreeRemovesLinksAsThemselves) {
    const fs::path t = root() / "export";
    writeFile(t / "VM" / "disk.vhdx", "disk");
    writeFile(t / "VM" / "read-only.xml", "ro");
    fs::permissions(t / "VM" / "read-only.xml", fs::perms::owner_read);
    fs::create_directory_symlink(outside(), t / "VM" / "folder-link");
    fs::create_symlink(outside() / "keep.txt", t / "file-link");
    fs::create_symlink(tmp.path() / "nowhere", t / "dangling-link");
    ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);

    ASSERT_TRUE(openRoot().removeTree("export"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t)));
    EXPECT_TRUE(fs::exists(root()));
    expectOutsideIntact();
}

// The name given is itself a link, to a folder or to a file: only the link
// goes.
TEST_F(FolderTreeTest, RemoveTreeOfALinkRemovesTheLinkOnly) {
    fs::create_directory_symlink(outside(), root() / "to-folder");
    fs::create_symlink(outside() / "keep.txt", root() / "to-file");
    OpenFolder r = openRoot();
    for (const char* name : {"to-folder", "to-file"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(r.removeTree(name));
        EXPECT_FALSE(fs::exists(fs::symlink_status(root() / name)));
    }
    expectOutsideIntact();
}

// A folder opened for its removal is swapped for a link to another folder
// before its content goes: the removal works on the folder it opened, the
// final removal of the name refuses the link, and the other folder is
// untouched.
TEST_F(FolderTreeTest, AFolderSwappedForALinkWhileOpenIsNeverFollowed) {
    writeFile(root() / "export" / "a.vhdx", "a");
    OpenFolder r = openRoot();
    auto f = r.openFolder("export");
    ASSERT_TRUE(f) << f.error().message;
    fs::rename(root() / "export", tmp.path() / "moved");
    fs::create_directory_symlink(outside(), root() / "export");

    auto listed = f->list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "a.vhdx");
    ASSERT_TRUE(f->removeTree("a.vhdx"));
    EXPECT_FALSE(fs::exists(tmp.path() / "moved" / "a.vhdx"));

    EXPECT_FALSE(r.removeEmptyFolder("export"));
    EXPECT_TRUE(fs::is_symlink(root() / "export"));
    // Swapped before the open: the open refuses the link.
    auto again = r.openFolder("export");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("is a link"), std::string::npos) << again.error().message;
    expectOutsideIntact();
}

TEST_F(FolderTreeTest, OpenAndReadRefuseWhatIsNotTheirKind) {
    writeFile(root() / "file.json", "{}");
    writeFile(root() / "big.json", std::string(2048, 'x'));
    fs::create_directories(root() / "folder");
    fs::create_directory_symlink(outside(), root() / "folder-link");
    fs::create_symlink(outside() / "keep.txt", root() / "file-link");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    OpenFolder r = openRoot();

    struct Case {
        const char* name;
        const char* openError;  // of openFolder; nullptr: it opens
        const char* readError;  // of readFile with a cap of 1 KiB; nullptr: it reads
    };
    const Case cases[] = {
        {"file.json", "is not a folder", nullptr},
        {"big.json", "is not a folder", "is larger than 1024 bytes"},
        {"folder", nullptr, "is not a regular file"},
        {"folder-link", "is a link", "is a link"},
        {"file-link", "is a link", "is a link"},
        {"pipe", "is not a folder", "is not a regular file"},
        {"missing", "cannot open", "cannot open"},
        {"..", "not a name inside a folder", "not a name inside a folder"},
        {"folder/../file.json", "not a name inside a folder", "not a name inside a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = r.openFolder(c.name);
        if (c.openError == nullptr) {
            EXPECT_TRUE(opened) << opened.error().message;
        } else {
            ASSERT_FALSE(opened);
            EXPECT_NE(opened.error().message.find(c.openError), std::string::npos)
                << opened.error().message;
        }
        auto read = r.readFile(c.name, 1024);
        if (c.readError == nullptr) {
            EXPECT_TRUE(read) << read.error().message;
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message.find(c.readError), std::string::npos)
                << read.error().message;
        }
    }
    EXPECT_EQ(*r.readFile("file.json", 2), "{}");
}

// listTree lists links with their own size and never enters them.
TEST_F(FolderTreeTest, ListTreeNeverEntersALink) {
    writeFile(root() / "VM" / "Virtual Hard Disks" / "d.vhdx", "12345");
    fs::create_directories(root() / "VM" / "Snapshots");
    fs::create_directory_symlink(outside(), root() / "VM" / "linked");
    OpenFolder r = openRoot();
    auto all = listTree(r);
    ASSERT_TRUE(all) << all.error().message;
    const std::int64_t linkSize = static_cast<std::int64_t>(outside().string().size());
    EXPECT_EQ(*all, (std::vector<TreeEntry>{
                        {"VM/Virtual Hard Disks/d.vhdx", EntryType::File, 5},
                        {"VM/linked", EntryType::Link, linkSize},
                    }));
}

TEST_F(FolderTreeTest, ReplaceFileReplacesALinkInsteadOfWritingThroughIt) {
    fs::create_symlink(outside() / "keep.txt", root() / "manifest.json");
    OpenFolder r = openRoot();
    ASSERT_TRUE(r.replaceFile("manifest.json", "new"));
    EXPECT_FALSE(fs::is_symlink(root() / "manifest.json"));
    EXPECT_EQ(readText(root() / "manifest.json"), "new");
    expectOutsideIntact();
}

// hashFile reads a regular file of any size through its fixed buffer, and
// refuses what readFile refuses: a link (never followed), a folder, a pipe.
TEST_F(FolderTreeTest, HashFileStreamsARegularFileAndRefusesTheRest) {
    // Three buffers and a bit: the digest spans reads.
    std::string big(3 * OpenFolder::kHashBufferBytes + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4096);
    writeFile(root() / "disk.vhdx", big);
    writeFile(root() / "empty", "");
    fs::create_symlink(outside() / "keep.txt", root() / "link");
    fs::create_directories(root() / "folder");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    OpenFolder r = openRoot();

    auto h = r.hashFile("disk.vhdx");
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->size, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(h->sha256, sha256Of(big.data(), big.size()));
    auto e = r.hashFile("empty");
    ASSERT_TRUE(e);
    EXPECT_EQ(sha256Hex(e->sha256),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

    const std::pair<const char*, std::string> refused[] = {
        {"link", " is a link"},
        {"folder", " is not a regular file"},
        {"pipe", " is not a regular file"},
        {"missing", "cannot open "},
        {"../outside", "not a name inside a folder"},
    };
    for (const auto& [name, words] : refused) {
        auto bad = r.hashFile(name);
        ASSERT_FALSE(bad) << name;
        EXPECT_NE(bad.error().message.find(words), std::string::npos) << bad.error().message;
    }
    CancelToken stop;
    stop.cancel();
    auto cancelled = r.hashFile("disk.vhdx", &stop);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());
    expectOutsideIntact();
}

}  // namespace
}  // namespace tolm::platform
