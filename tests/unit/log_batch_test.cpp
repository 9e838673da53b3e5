#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test_util.h"
#include "util/log.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

class LogBatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = dir_.path() / "tolm.log";
        Logger::instance().setFile(std::fopen(log_.c_str(), "ab"));
    }
    void TearDown() override { Logger::instance().setStderr(); }
    std::string content() const {
        std::ifstream f(log_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    size_t count(const std::string& what) const {
        std::string all = content();
        size_t n = 0;
        for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
        return n;
    }

    testing::TempDir dir_{"tolm-logbatch"};
    fs::path log_;
};

TEST_F(LogBatchTest, LinesOfABatchAreWrittenWholeAndInOrderWhenItEnds) {
    {
        LogBatch outer;
        Logger::instance().write(1, "one");
        {
            LogBatch inner;  // nested: only the outermost batch writes
            Logger::instance().write(2, "two\n");
        }
        EXPECT_EQ(content(), "");
        // Another thread's line is not held back by this thread's batch.
        std::thread([] { Logger::instance().write(3, "other thread"); }).join();
        EXPECT_EQ(count("other thread\n"), 1u);
    }
    const std::string all = content();
    const size_t one = all.find(" tolm:1: one\n"), two = all.find(" tolm:2: two\n");
    ASSERT_NE(one, std::string::npos) << all;
    ASSERT_NE(two, std::string::npos) << all;
    EXPECT_LT(one, two);
    EXPECT_EQ(count("\n"), 3u) << all;  // a line end is added only where missing
}

TEST_F(LogBatchTest, ALongBatchIsWrittenInPiecesOfWholeLines) {
    const std::string message(1000, 'x');
    {
        LogBatch batch;
        for (int i = 0; i < 100; ++i) Logger::instance().write(1, message);
        // About 100 KB gathered: at least one piece is out already.
        EXPECT_GE(count(message + "\n"), 60u);
    }
    EXPECT_EQ(count(message + "\n"), 100u);
    const std::string all = content();
    EXPECT_EQ(all.size() % (message.size() + 1 + all.find(message)), 0u);  // only whole lines
}

}  // namespace
}  // namespace tolm
