#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "test_util.h"

namespace tolm::platform {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
  protected:
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(u8path(dir)))
            out.push_back(pathString(e.path().filename()));
        std::sort(out.begin(), out.end());
        return out;
    }
    testing::TempDir tmp{"tolm-file"};
    std::string dir = tmp.str();
};

TEST_F(FileTest, ReadTellsMissingFromOtherFailures) {
    std::ofstream(u8path(dir + "/plain")) << "x";
    struct Case {
        std::string path;
        bool notFound;
    };
    const Case cases[] = {
        {dir + "/none", true},
        {dir + "/no/such/folder", true},
        {dir + "/plain/below-a-file", true},
        {dir, false},  // a folder
    };
    for (const auto& c : cases) {
        auto r = readWholeFile(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().isNotFound(), c.notFound) << c.path << ": " << r.error().message;
        EXPECT_EQ(r.error().isIO(), !c.notFound) << c.path << ": " << r.error().message;
        EXPECT_NE(r.error().message.find(c.path), std::string::npos) << r.error().message;
    }
    auto ok = readWholeFile(dir + "/plain");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "x");
}

TEST_F(FileTest, AtomicWriteReplacesKeepsModeAndLeavesNoTemporaryFile) {
    const std::string p = dir + "/d\xC3\xA9j\xC3\xA0.cfg";
    ASSERT_TRUE(writeFileAtomically(p, "one"));
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    std::string big(300000, 'z');
    ASSERT_TRUE(writeFileAtomically(p, big));
    EXPECT_EQ(*readWholeFile(p), big);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(writeFileAtomically(p, ""));
    EXPECT_EQ(*readWholeFile(p), "");
    EXPECT_EQ(names(), std::vector<std::string>{"d\xC3\xA9j\xC3\xA0.cfg"});
}

TEST_F(FileTest, AtomicWriteFailureCreatesNothing) {
    EXPECT_FALSE(writeFileAtomically(dir + "/missing/x.cfg", "a"));
    // A folder in the target's place: the rename fails and the temporary
    // file is removed.
    fs::create_directory(u8path(dir + "/taken"));
    std::ofstream(u8path(dir + "/taken/inner")) << "keep";
    auto r = writeFileAtomically(dir + "/taken", "a");
    EXPECT_FALSE(r);
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

TEST_F(FileTest, LinkTargetFollowsTheWholeChain) {
    fs::create_directories(u8path(dir + "/real"));
    fs::create_symlink("real/jobs.cfg", u8path(dir + "/rel"));  // relative, dangling
    fs::create_symlink(dir + "/rel", u8path(dir + "/abs"));     // a link to a link
    fs::create_symlink("loop2", u8path(dir + "/loop1"));
    fs::create_symlink("loop1", u8path(dir + "/loop2"));
    EXPECT_EQ(linkTarget(dir + "/plain").value(), dir + "/plain");  // missing: itself
    EXPECT_EQ(linkTarget(dir + "/rel").value(), dir + "/real/jobs.cfg");
    EXPECT_EQ(linkTarget(dir + "/abs").value(), dir + "/real/jobs.cfg");
    EXPECT_FALSE(linkTarget(dir + "/loop1"));
}

TEST_F(FileTest, NewFileIsNeverOneThatExists) {
    std::ofstream(u8path(dir + "/taken")) << "mine";
    fs::create_symlink(dir + "/elsewhere", u8path(dir + "/link"));
    for (const char* name : {"/taken", "/link"}) {
        bool exists = false;
        EXPECT_FALSE(writeNewFile(dir + name, "test", &exists)) << name;
        EXPECT_TRUE(exists) << name;
    }
    EXPECT_EQ(readWholeFile(dir + "/taken").value(), "mine");
    EXPECT_FALSE(fs::exists(u8path(dir + "/elsewhere")));
    bool exists = true;
    ASSERT_TRUE(writeNewFile(dir + "/fresh", "test", &exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(readWholeFile(dir + "/fresh").value(), "test");
}

TEST_F(FileTest, LeftoverTempFilesOfOneTargetOnly) {
    for (const char* n :
         {"jobs.cfg", "jobs.cfg.tmp-1-2", "jobs.cfg.tmp-", "jobs.cfg.tmpx", "other.cfg.tmp-1-2"})
        std::ofstream(u8path(dir + "/" + n)) << "x";
    removeLeftoverTempFiles(dir + "/jobs.cfg");
    EXPECT_EQ(names(), (std::vector<std::string>{"jobs.cfg", "jobs.cfg.tmp-", "jobs.cfg.tmpx",
                                                 "other.cfg.tmp-1-2"}));
}

TEST_F(FileTest, LockExcludesOtherHoldersAndMoves) {
    const std::string lockPath = dir + "/x.lock";
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto l = FileLock::acquire(lockPath);
                ASSERT_TRUE(l) << l.error().message;
                int n = ++inside;
                int m = most.load();
                while (n > m && !most.compare_exchange_weak(m, n)) {
                }
                std::this_thread::yield();
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);

    // A moved-from lock releases nothing; the moved-to one releases once.
    auto first = FileLock::acquire(lockPath);
    ASSERT_TRUE(first);
    std::atomic<bool> got{false};
    {
        FileLock moved = std::move(*first);
        std::thread other([&] {
            auto l = FileLock::acquire(lockPath);
            got = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(got.load());
        { FileLock gone = std::move(moved); }
        other.join();
    }
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(FileLock::acquire(dir + "/no/such/x.lock"));
}

}  // namespace
}  // namespace tolm::platform
