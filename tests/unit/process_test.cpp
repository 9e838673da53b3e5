#include "platform/process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/modes.h"
#include "test_util.h"

namespace tolm::platform {
namespace {

namespace fs = std::filesystem;

const std::string kHelper = std::string(TOLM_TEST_HELPERS_DIR) + "/unit_test_helper";

ProcessOutput runHelper(const std::vector<std::string>& args) {
    auto r = runProcess(kHelper, args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r.value_or(ProcessOutput{"", -1});
}

TEST(ProcessTest, CombinesBothStreamsInTheOrderWritten) {
    std::string expected;
    for (int i = 0; i < 400; ++i)
        expected += (i % 2 == 0 ? "out " : "err ") + std::to_string(i) + "\n";
    ProcessOutput out = runHelper({"interleave", "400"});
    EXPECT_EQ(out.output, expected);
    EXPECT_EQ(out.exitCode, 0);
}

TEST(ProcessTest, NonZeroExitIsAStatusNotAnError) {
    for (int status : {0, 1, 3, 255}) {
        ProcessOutput out = runHelper({"exit", std::to_string(status)});
        EXPECT_EQ(out.exitCode, status);
        EXPECT_EQ(out.output, "exiting\nexiting\n")
            << "output gathered before a failing exit is kept";
    }
}

TEST(ProcessTest, EndByASignalIsANonZeroStatus) {
    EXPECT_EQ(runHelper({"signal", std::to_string(SIGTERM)}).exitCode, 128 + SIGTERM);
}

TEST(ProcessTest, LargeOutputOnBothStreamsArrivesWhole) {
    const size_t size = 3 * 1024 * 1024 + 12345;
    ProcessOutput out = runHelper({"big", std::to_string(size)});
    ASSERT_EQ(out.output.size(), size);
    for (size_t i = 0; i < size; ++i) {
        if (out.output[i] != helpers::bigPatternByte(i)) {
            FAIL() << "first difference at byte " << i;
        }
    }
    EXPECT_EQ(out.exitCode, 0);
}

TEST(ProcessTest, ArgumentsArriveVerbatim) {
    const std::vector<std::string> args = {
        "plain",         "with space",   "",          "\"quoted\"",
        "back\\slash\\", "trailing\\\\", "tab\there", "new\nline",
        "Grüße ✓ 日本",  "$HOME",        "*",         "; echo injected",
        "'single'",      "-Command",     "a\\\"b",    "C:\\Path\\ ",
    };
    std::vector<std::string> call = {"args"};
    call.insert(call.end(), args.begin(), args.end());
    std::string expected = std::to_string(args.size()) + "\n";
    for (const std::string& a : args) expected += std::to_string(a.size()) + ":" + a + "\n";
    EXPECT_EQ(runHelper(call).output, expected);
}

TEST(ProcessTest, StandardInputIsTheNullDevice) {
    EXPECT_EQ(runHelper({"stdin"}).output, "stdin:0\n");
}

TEST(ProcessTest, ChildInheritsNoOtherDescriptors) {
    // Descriptors opened without close-on-exec, as a library might.
    int file = ::open("/dev/null", O_RDONLY);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_GE(file, 0);
    ProcessOutput out = runHelper({"fds"});
    ::close(file);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(out.output, "fds:\n");
}

TEST(ProcessTest, ConcurrentRunsKeepTheirOutputsApart) {
    std::string expected;
    for (int i = 0; i < 60; ++i)
        expected += (i % 2 == 0 ? "out " : "err ") + std::to_string(i) + "\n";
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto r = runProcess(kHelper, {"interleave", "60"});
                if (r && r->output == expected && r->exitCode == 0) ++good[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, std::vector<int>(4, 10));
}

bool processGone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // A zombie awaiting its (new) parent counts as gone.
        auto close = line.rfind(')');
        if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

pid_t waitForPidFile(const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Nothing a run started outlives it: a cancel ends the child and what it
// started at once; a child that leaves something running behind has it
// ended when the run returns.
TEST(ProcessTest, ChildAndWhatItStartedNeverOutliveTheRun) {
    char tmpl[] = "/tmp/proc-cancel-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    struct Case {
        const char* name;
        std::string script;
        bool cancel;
    };
    const std::vector<Case> cases = {
        {"cancelled", "sleep 60 & echo $! > " + (dir / "a").string() + "; echo started; wait",
         true},
        {"left_behind",
         "sleep 60 >/dev/null 2>&1 & echo $! > " + (dir / "b").string() + "; echo started", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancelToken cancel;
        fs::path pidFile = dir / (c.cancel ? "a" : "b");
        std::optional<Result<ProcessOutput>> result;
        auto begin = std::chrono::steady_clock::now();
        std::thread run([&] { result = runProcess("/bin/sh", {"-c", c.script}, &cancel); });
        pid_t grandchild = waitForPidFile(pidFile);
        ASSERT_GT(grandchild, 0);
        if (c.cancel) cancel.cancel();
        run.join();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
        ASSERT_TRUE(result && *result) << (result && !*result ? (*result).error().message : "");
        if (!c.cancel) {
            EXPECT_EQ((*result)->output, "started\n");
        }
        EXPECT_EQ((*result)->exitCode, c.cancel ? 128 + SIGKILL : 0);
        EXPECT_TRUE(processGone(grandchild));
    }
    // A token already cancelled: the run still ends its child at once.
    CancelToken done;
    done.cancel();
    auto r = runProcess("/bin/sh", {"-c", "sleep 60"}, &done);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 128 + SIGKILL);
    fs::remove_all(dir);
}

// A token's deadline is part of the run's own wait: the child is ended when
// it passes, with no one cancelling the token, and the token then counts as
// cancelled; its sleeps end there too.
TEST(ProcessTest, TokenDeadlineEndsTheRun) {
    // Three seconds: time for a loaded machine to start sh and let it write.
    CancelToken limit(std::chrono::steady_clock::now() + std::chrono::seconds(3),
                      CancelReason::ServiceStop);
    EXPECT_FALSE(limit.cancelled());
    EXPECT_EQ(limit.reason(), CancelReason::None);
    auto begin = std::chrono::steady_clock::now();
    auto r = runProcess("/bin/sh", {"-c", "echo started; sleep 60"}, &limit);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->output, "started\n");
    EXPECT_EQ(r->exitCode, 128 + SIGKILL);
    EXPECT_TRUE(limit.cancelled());
    EXPECT_EQ(limit.reason(), CancelReason::ServiceStop);
    EXPECT_FALSE(limit.sleepFor(std::chrono::seconds(60)));

    // A run that ends before the deadline keeps its result.
    CancelToken later(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    auto quick = runProcess("/bin/sh", {"-c", "echo done"}, &later);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->exitCode, 0);
    EXPECT_EQ(quick->output, "done\n");
}

TEST(ProcessTest, StartFailureIsAnErrorNamingTheProgram) {
    testing::TempDir tmp("tolm-process");
    const fs::path dir = tmp.path();
    const std::string notExecutable = (dir / "not-executable").string();
    std::ofstream(notExecutable) << "#!/bin/sh\necho ran\n";
    for (const std::string& program : {std::string("tolm-no-such-program-7d1c"),
                                       (dir / "missing").string(), notExecutable, dir.string()}) {
        auto r = runProcess(program, {});
        ASSERT_FALSE(r.has_value()) << program;
        EXPECT_NE(r.error().message.find(program), std::string::npos) << r.error().message;
    }
}

// Runs each test with PATH and the current folder of its own choosing and
// puts both back afterwards.
class SearchPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* p = ::getenv("PATH")) oldPath_ = p;
        oldCwd_ = fs::current_path();
    }
    void TearDown() override {
        fs::current_path(oldCwd_);
        if (oldPath_)
            ::setenv("PATH", oldPath_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

    // A shell script `name` in folder `dir` (below the test's root) that
    // prints `says`.
    fs::path script(const std::string& dir, const std::string& name, const std::string& says,
                    bool executable = true) {
        fs::create_directories(root_ / dir);
        fs::path p = root_ / dir / name;
        std::ofstream(p) << "#!/bin/sh\necho " << says << "\n";
        ::chmod(p.c_str(), executable ? 0755 : 0644);
        return p;
    }

    testing::TempDir tmp_{"tolm-search"};
    fs::path root_ = tmp_.path();
    std::optional<std::string> oldPath_;
    fs::path oldCwd_;
};

TEST_F(SearchPathTest, NeverRunsAProgramFromTheCurrentOrARelativeFolder) {
    script("cur", "tolm-probe", "current");
    script("cur/rel", "tolm-probe", "relative");
    fs::current_path(root_ / "cur");
    ::setenv("PATH", ":.:rel:./rel::", 1);
    auto r = runProcess("tolm-probe", {});
    ASSERT_FALSE(r.has_value()) << r->output;
    EXPECT_NE(r.error().message.find("tolm-probe"), std::string::npos);
}

TEST_F(SearchPathTest, TakesTheFirstExecutableFileInAnAbsoluteFolder) {
    script("cur", "tolm-probe", "current");
    script("plain", "tolm-probe", "not-executable", false);
    fs::create_directories(root_ / "folder" / "tolm-probe");
    script("good", "tolm-probe", "good");
    script("later", "tolm-probe", "later");
    fs::current_path(root_ / "cur");
    const std::string r = root_.string();
    ::setenv(
        "PATH",
        (".::" + r + "/missing:" + r + "/plain:" + r + "/folder:" + r + "/good/:" + r + "/later")
            .c_str(),
        1);
    auto out = runProcess("tolm-probe", {});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->output, "good\n");
}

TEST_F(SearchPathTest, AProgramWithAFolderIsRunAsGiven) {
    const fs::path probe = script("cur", "tolm-probe", "current");
    ::setenv("PATH", "/nonexistent", 1);
    auto out = runProcess(probe.string(), {});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->output, "current\n");
}

}  // namespace
}  // namespace tolm::platform
