#include "app/log_init.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace tolm::app;
namespace fs = std::filesystem;

namespace {

class LogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tolm-loginit-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        log_ = dir_ / "logs" / "tolm.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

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
        ASSERT_NE(*f, nullptr);
        std::fputs(line.c_str(), *f);
        std::fclose(*f);
    }

    fs::path dir_;
    fs::path log_;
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
