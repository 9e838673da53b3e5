#include "backup/space_check.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tolm {
namespace {

using testing::LogCapture;

TEST(SpaceCheck, RefusesOnlyAKnownSizeThatDoesNotFit) {
    constexpr std::uint64_t kGiB = 1ull << 30;
    struct Case {
        const char* name;
        std::optional<std::int64_t> lastSize;
        Result<std::uint64_t> free;
        bool refused;
    };
    const Case cases[] = {
        {"no complete backup yet", std::nullopt, 0, false},
        {"free space unreadable", 200 * kGiB, std::unexpected(Error("no such share")), false},
        {"plenty", 200 * kGiB, 4000 * kGiB, false},
        {"exactly size plus a tenth", 200 * kGiB, 220 * kGiB, false},
        {"just under", 200 * kGiB, 220 * kGiB - 1, true},
        {"size fits but not the margin", 200 * kGiB, 210 * kGiB, true},
        {"empty previous backup", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string asked;
        Status s = checkSpaceFor("Web01", "/srv/backup", c.lastSize, [&](const std::string& f) {
            asked = f;
            return c.free;
        });
        EXPECT_EQ(!s, c.refused);
        if (c.lastSize) {
            EXPECT_EQ(asked, "/srv/backup");
        }
    }
}

TEST(SpaceCheck, RefusalNamesFolderAndNumbers) {
    LogCapture log;
    Status s = checkSpaceFor("Web01", "D:\\Backups", 100ll << 30,
                             [](const std::string&) { return Result<std::uint64_t>(50ull << 30); });
    ASSERT_FALSE(s);
    const std::string& m = s.error().message;
    EXPECT_EQ(m,
              "not enough free space in the backup folder D:\\Backups: 110.00 GB needed "
              "(118111600640 bytes; the last backup of VM 'Web01' plus 10 %), 50.00 GB free "
              "(53687091200 bytes); the VM was not shut down");
    EXPECT_TRUE(log.has(m)) << log.text();
    EXPECT_EQ(spaceNeeded(1000), 1100u);
}

}  // namespace
}  // namespace tolm
