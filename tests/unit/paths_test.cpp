/*
 * Checks the process's own paths and the drive list against what the filesystem library and /proc
 * report on a POSIX system.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "test_util.h"

namespace tolm::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, ExecutablePathIsThisTestProgram) {
    auto path = executablePath();
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_TRUE(fs::path(*path).is_absolute());
    // Compares file identity, so a differently spelled path to the same file passes.
    EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

TEST(PathsTest, CurrentDirectoryFollowsChanges) {
    const fs::path old = fs::current_path();
    // A folder deeper than the first buffer tried.
    testing::TempDir tmp("tolm-cwd");
    fs::path deep = tmp.path();
    // Twelve names of 27 or 28 characters make a path of well over 300.
    for (int i = 0; i < 12; ++i) deep /= "a-rather-long-folder-name-" + std::to_string(i);
    fs::create_directories(deep);
    fs::current_path(deep);
    auto cwd = currentDirectory();
    // Restored before the assertion, which leaves the test on failure and would strand later tests
    // in the temporary folder.
    fs::current_path(old);
    ASSERT_TRUE(cwd.has_value()) << cwd.error().message;
    EXPECT_EQ(*cwd, deep.string());
}

TEST(DrivesTest, PosixOffersTheRootWithoutADriveLetter) {
    auto roots = availableDriveRoots();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].root, "/");
    EXPECT_EQ(roots[0].letter, 0);
}

}  // namespace
}  // namespace tolm::platform
