#include "backup/scripts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "backup_fakes.h"

namespace tolm {
namespace {

using testing::splitVerbatim;

TEST(PsQuote, DoublesEveryKindOfSingleQuote) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", "''"},
        {"Web01", "'Web01'"},
        {"it's", "'it''s'"},
        {"''", "''''''"},
        {"\xE2\x80\x98q\xE2\x80\x99", "'\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x99\xE2\x80\x99'"},
        {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
        {"\xE2\x80\x9C\"", "'\xE2\x80\x9C\"'"},  // double quotes are not quotes inside '...'
        {"$(calc); `n", "'$(calc); `n'"},
        {"x\xE2\x80", "'x\xE2\x80'"},  // a cut-off sequence at the end is copied as it is
    };
    for (const auto& c : cases) EXPECT_EQ(scripts::psQuote(c.in), c.out) << c.in;
}

// Every name reaches each script as exactly one verbatim string, and the text
// around it is the same as for a harmless name: nothing in the name can add a
// command, end the string or be expanded.
TEST(Scripts, NamesAndPathsStayInsideVerbatimStrings) {
    using Build = std::function<std::string(const std::string&)>;
    const std::pair<const char*, Build> builders[] = {
        {"state", [](const std::string& v) { return scripts::stateQuery(v); }},
        {"shutdown", [](const std::string& v) { return scripts::shutdown(v); }},
        {"wait",
         [](const std::string& v) { return scripts::waitUntilOff(v, std::chrono::seconds(7200)); }},
        {"start", [](const std::string& v) { return scripts::startVM(v); }},
        {"export name", [](const std::string& v) { return scripts::exportVM(v, "C:\\b\\X_1"); }},
        {"export path", [](const std::string& v) { return scripts::exportVM("Y", v); }},
        {"live export name",
         [](const std::string& v) { return scripts::exportVMLive(v, "C:\\b\\X_1"); }},
        {"live export path", [](const std::string& v) { return scripts::exportVMLive("Y", v); }},
        {"save", [](const std::string& v) { return scripts::saveVM(v); }},
    };
    const std::string names[] = {
        "it's",
        "\xE2\x80\x98q\xE2\x80\x99 ; Stop-VM *",
        "$(Remove-Item C:\\ -Recurse)",
        "a'; Remove-Item C:\\; '",
        "\xE2\x80\x9A\xE2\x80\x9B''\xE2\x80\x99",
        "x`' + $env:PATH + '",
        "Web*[1]?",
    };
    for (const auto& [what, build] : builders) {
        const auto plain = splitVerbatim(build("X"));
        for (const auto& name : names) {
            const auto parts = splitVerbatim(build(name));
            EXPECT_EQ(parts.skeleton, plain.skeleton) << what << ": " << name;
            ASSERT_EQ(parts.literals.size(), plain.literals.size()) << what << ": " << name;
            int found = 0;
            for (size_t i = 0; i < parts.literals.size(); ++i) {
                if (plain.literals[i] == "X") {
                    EXPECT_EQ(parts.literals[i], name) << what;
                    ++found;
                } else {
                    EXPECT_EQ(parts.literals[i], plain.literals[i]) << what;
                }
            }
            EXPECT_EQ(found, 1) << what << ": " << name;
        }
    }
}

TEST(Scripts, FixedTexts) {
    EXPECT_EQ(scripts::vmList(), "Get-VM | Select-Object -ExpandProperty Name");
    EXPECT_EQ(scripts::driveQuery('D'),
              "Get-WmiObject -Class Win32_LogicalDisk | Where-Object {$_.DeviceID -eq \"D:\"} | "
              "Select-Object "
              "Size,FreeSpace,VolumeName");
    // The wait loop checks every 5 seconds and carries its bound.
    const std::string wait = scripts::waitUntilOff("Web01", std::chrono::seconds(7200));
    EXPECT_NE(wait.find("Start-Sleep -Seconds 5"), std::string::npos);
    EXPECT_NE(wait.find("AddSeconds(7200)"), std::string::npos);
    // A VM whose health is not OK turns OffCritical, not Off.
    EXPECT_NE(wait.find(".State -notin 'Off','OffCritical')"), std::string::npos);
    EXPECT_EQ(scripts::exportVMLive("Web01", "C:\\b"),
              "Export-VM -Name ([WildcardPattern]::Escape('Web01')) -Path 'C:\\b' "
              "-CaptureLiveState CaptureDataConsistentState");
}

}  // namespace
}  // namespace tolm
