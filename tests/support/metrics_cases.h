// The metrics file after a successful and then a failed `tolm -start`, as
// the Linux and the Windows (Wine) black-box tests check it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace tolm::test {

// The Unix seconds of a local "YYYY-MM-DD HH:MM:SS" as text; "" when it
// does not read.
inline std::string unixSecondsOf(const std::string& stamp) {
    std::tm tm{};
    if (std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return "";
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return std::to_string(static_cast<long long>(std::mktime(&tm)));
}

// The value of the sample `name{labels}` in a metrics text; "" when none.
inline std::string sampleOf(const std::string& text, const std::string& name,
                            const std::string& labels) {
    const std::string head = name + "{" + labels + "} ";
    const size_t at = text.find("\n" + head);
    if (at == std::string::npos) return "";
    const size_t from = at + 1 + head.size();
    return text.substr(from, text.find('\n', from) - from);
}

// The bytes form: UTF-8 without a byte order mark, LF line ends, a final
// line end.
inline void expectTextFileForm(const std::string& text) {
    ASSERT_FALSE(text.empty());
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n"));
}

// `promtool check metrics` on the file, when promtool is installed; with
// CI=true its absence fails (scripts/setup.sh installs it).
inline void expectPromtoolAccepts(const std::filesystem::path& file) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        const char* ci = std::getenv("CI");
        EXPECT_FALSE(ci != nullptr && std::string(ci) == "true")
            << "promtool is missing (Debian package prometheus; scripts/setup.sh)";
        return;
    }
    RunResult r =
        runCommand({"/bin/sh", "-c", "promtool check metrics < \"$0\" 2>&1", file.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

// After a successful run and then a failed one of job 1 of VM1: the last
// success time (the job's last_backup), the failed outcome and the last
// run's time (its last_failure), and the size of the backup (its manifest's).
inline void expectMetricsAfterSuccessThenFailure(const std::string& text,
                                                 const std::string& jobsText,
                                                 const std::string& manifestText) {
    const nlohmann::json job = nlohmann::json::parse(jobsText).at("jobs").at(0);
    const std::string labels = R"(job_id="1",vm="VM1")";
    const std::string success = unixSecondsOf(job.at("last_backup").get<std::string>());
    const std::string failure = unixSecondsOf(job.at("last_failure").get<std::string>());
    ASSERT_NE(success, "");
    ASSERT_NE(failure, "");
    EXPECT_EQ(sampleOf(text, "tolm_job_last_success_timestamp_seconds", labels), success) << text;
    EXPECT_EQ(sampleOf(text, "tolm_job_last_run_timestamp_seconds", labels), failure) << text;
    EXPECT_EQ(sampleOf(text, "tolm_job_last_run_success", labels), "0") << text;
    const auto size = nlohmann::json::parse(manifestText).at("size").get<long long>();
    EXPECT_GT(size, 0);
    EXPECT_EQ(sampleOf(text, "tolm_job_last_success_size_bytes", labels), std::to_string(size))
        << text;
    EXPECT_TRUE(std::regex_match(sampleOf(text, "tolm_job_last_success_duration_seconds", labels),
                                 std::regex(R"(\d+)")))
        << text;
    EXPECT_EQ(sampleOf(text, "tolm_job_enabled", labels), "1");
    EXPECT_EQ(sampleOf(text, "tolm_job_stale", labels), "0");
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\ntolm_info\{version="[^"]+"\} 1\n)")));
    EXPECT_TRUE(text.starts_with("# HELP tolm_info "));
}

// The jobs file of the metrics tests: the job "1" of VM1, daily at 02:00,
// never backed up, with the backup folder and the metrics file as the
// program under test spells them.
inline std::string metricsJobsFile(const std::string& backupFolder,
                                   const std::string& metricsFile) {
    nlohmann::json job = {{"job_id", "1"},          {"vm_name", "VM1"}, {"schedule", "daily"},
                          {"time", "02:00"},        {"day", ""},        {"date", ""},
                          {"last_backup", "Never"}, {"enabled", true}};
    return nlohmann::json{
        {"config", {{"backupFolder", backupFolder}, {"metricsFile", metricsFile}}},
        {"jobs", nlohmann::json::array({job})}}
        .dump(2);
}

// The simulated host of the metrics tests: VM1, Off, whose export fails when
// `exportFails`.
inline nlohmann::json metricsHost(bool exportFails) {
    nlohmann::json failures = nlohmann::json::array();
    if (exportFails)
        failures.push_back({{"command", "export"}, {"vm", "VM1"}, {"message", "injected"}});
    return {{"vms", {{{"name", "VM1"}, {"state", "Off"}, {"export_mib", 1}}}},
            {"failures", failures}};
}

// The manifest of a backup in `backups`; "{}" when there is none.
inline std::string manifestIn(const std::filesystem::path& backups) {
    for (const auto& e : std::filesystem::directory_iterator(backups))
        if (std::filesystem::exists(e.path() / "tolm-backup.json"))
            return readFile(e.path() / "tolm-backup.json");
    return "{}";
}

// How many entries `folder` holds.
inline int entriesIn(const std::filesystem::path& folder) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace tolm::test
