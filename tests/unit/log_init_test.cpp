#include "app/log_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "util/log.h"

using namespace tolm::app;
namespace fs = std::filesystem;

namespace {

class LogFile : public ::testing::Test {
  protected:
    void SetUp() override { log_ = dir_ / "logs" / "tolm.log"; }

    static void put(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string get(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Opens the log with a rotation threshold of 100 bytes and appends `line`.
    void openAndWrite(const std::string& line) {
        auto f = openLogFile(log_.string(), 100);
        ASSERT_TRUE(f.has_value()) << f.error().message;
        ASSERT_NE(f->file, nullptr);
        std::fputs(line.c_str(), f->file);
        std::fclose(f->file);
    }

    // Every line of the file, each with its line end.
    static std::vector<std::string> lines(const fs::path& p) {
        std::vector<std::string> out;
        std::istringstream in(get(p));
        for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
        return out;
    }
    // The message part of a logged line ("... tolm:<n>: message\n").
    static std::string message(const std::string& line) {
        auto at = line.find(": ");
        return at == std::string::npos ? line : line.substr(at + 2);
    }
    std::string old() const { return log_.string() + ".old"; }

    tolm::testing::TempDir tmp_{"tolm-loginit"};
    fs::path dir_ = tmp_.path();
    fs::path log_;
};

// Sends the logger back to standard error at the end of a test that pointed
// it at a file.
struct LoggerToStderr {
    ~LoggerToStderr() { tolm::Logger::instance().setStderr(); }
};

}  // namespace

TEST_F(LogFile, CreatesTheFolderAndAppends) {
    openAndWrite("one\n");
    openAndWrite("two\n");
    EXPECT_EQ(get(log_), "one\ntwo\n");
    EXPECT_FALSE(fs::exists(log_.string() + ".old"));
}

TEST_F(LogFile, RotatesOnlyWhenStrictlyLargerThanTheThreshold) {
    const std::string at(100, 'a');
    put(log_, at);
    openAndWrite("next\n");
    EXPECT_EQ(get(log_), at + "next\n");
    EXPECT_FALSE(fs::exists(log_.string() + ".old"));

    const std::string over(101, 'b');
    put(log_, over);
    put(log_.string() + ".old", "older rotation\n");
    openAndWrite("next\n");
    EXPECT_EQ(get(log_), "next\n");
    EXPECT_EQ(get(log_.string() + ".old"), over);
}

TEST_F(LogFile, OpenFailureIsAnErrorNamingTheFile) {
    put(dir_ / "logs", "a file where the folder should be");
    auto f = openLogFile(log_.string(), 100);
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().message.find(log_.string()), std::string::npos) << f.error().message;
}

TEST_F(LogFile, TheRunningProcessRotatesBetweenLinesOnceTheFilePassesTheLimit) {
    LoggerToStderr restore;
    put(old(), "older rotation\n");
    put(log_, std::string(150, 'x') + "\n");  // 151 bytes: under the limit of 200
    ASSERT_TRUE(useLogFile(log_.string(), 200).has_value());
    auto& logger = tolm::Logger::instance();

    // Each logged line is the 20-character stamp, "tolm:<n>: " and the message.
    logger.write(1, "first");  // under the limit
    EXPECT_EQ(get(old()), "older rotation\n");
    logger.write(1, "second passes the limit");
    ASSERT_EQ(lines(old()).size(), 3u) << get(old());
    EXPECT_EQ(message(lines(old())[1]), "first\n");
    EXPECT_EQ(message(lines(old())[2]), "second passes the limit\n");
    EXPECT_GT(fs::file_size(old()), 200u);
    EXPECT_EQ(get(log_), "");  // the rotated file is new and empty

    logger.write(1, "third");
    ASSERT_EQ(lines(log_).size(), 1u);
    EXPECT_EQ(message(lines(log_)[0]), "third\n");
}

TEST_F(LogFile, ConcurrentLinesStayWholeAndInOrderAcrossRotations) {
    LoggerToStderr restore;
    const std::uintmax_t limit = 4000;
    ASSERT_TRUE(useLogFile(log_.string(), limit).has_value());

    // Four writers, 150 lines each: about 30 KB, so several rotations. After
    // each rotation the file just moved aside ends with the line that passed
    // the limit, and the new file starts with the next line.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < 150; ++i)
                tolm::Logger::instance().write(w, fmt::format("writer {} line {:03}", w, i));
        });
    }
    for (auto& t : writers) t.join();

    std::vector<int> next(4, -1);  // each writer's last line seen
    for (const fs::path& p : {fs::path(old()), log_}) {
        std::string all = get(p);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), '\n');
        std::uintmax_t before = 0;
        std::vector<std::string> ls = lines(p);
        for (const std::string& l : ls) {
            int w = -1, i = -1;
            ASSERT_EQ(std::sscanf(message(l).c_str(), "writer %d line %d", &w, &i), 2) << l;
            ASSERT_TRUE(w >= 0 && w < 4) << l;
            // The two files hold one stretch of time: no line missing in it.
            if (next[w] >= 0) {
                EXPECT_EQ(i, next[w] + 1) << l;
            }
            next[w] = i;
            EXPECT_EQ(l.find("writer ", l.find("writer ") + 1), std::string::npos) << l;
        }
        for (size_t i = 0; i + 1 < ls.size(); ++i) before += ls[i].size();
        // Only the last line may take the file past the limit.
        EXPECT_LE(before, limit) << p;
    }
    EXPECT_GT(fs::file_size(old()), limit);
    EXPECT_LE(fs::file_size(log_), limit + 100);
    EXPECT_EQ(*std::max_element(next.begin(), next.end()), 149);
}

TEST_F(LogFile, WhenTheRenameFailsLinesGoOnInTheSameFileAndRotationIsRetriedLater) {
    LoggerToStderr restore;
    // A folder with content where the rotated file should go: the rename fails,
    // as it does on Windows while another process holds the log open.
    put(fs::path(old()) / "blocker", "x");
    ASSERT_TRUE(useLogFile(log_.string(), 320).has_value());
    auto& logger = tolm::Logger::instance();

    int n = 0;
    while (fs::file_size(log_) <= 320) logger.write(1, fmt::format("line {}", n++));
    logger.write(1, fmt::format("line {}", n++));  // one line after the failed rotation
    std::vector<std::string> ls = lines(log_);
    ASSERT_EQ(ls.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(message(ls[i]), fmt::format("line {}\n", i));

    // Once the obstacle is gone, the next attempt, after another sixteenth of
    // the limit (20 bytes, i.e. the next line), moves everything aside.
    fs::remove_all(old());
    logger.write(1, fmt::format("line {}", n++));
    ASSERT_TRUE(fs::is_regular_file(old()));
    EXPECT_EQ(lines(old()).size(), static_cast<size_t>(n));
    EXPECT_EQ(get(log_), "");
    logger.write(1, "after");
    EXPECT_EQ(message(lines(log_).at(0)), "after\n");
}
