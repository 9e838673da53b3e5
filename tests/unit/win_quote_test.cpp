#include "platform/win_quote.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backup/scripts.h"

namespace tolm::platform {
namespace {

// Splits a command line as a Windows program's start-up code does
// (CommandLineToArgvW and the C runtime): the first word with quotes only
// toggling; then arguments separated by unquoted spaces or tabs, where 2n
// backslashes before a quote give n backslashes and a toggling quote, 2n+1
// give n backslashes and a literal quote, other backslashes are literal, and
// "" inside quotes is a literal quote.
std::vector<std::string> splitLikeWindows(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    std::string program;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            break;
        } else {
            program += c;
        }
    }
    args.push_back(program);
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += c;
                ++i;
            }
        }
        args.push_back(arg);
    }
    return args;
}

TEST(WinQuoteTest, QuotesOnlyWhereNeeded) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"a\"b", "\"a\\\"b\""},
        {"\"", "\"\\\"\""},
        {"a\\b", "a\\b"},
        {"\\", "\\"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"x y\\\\", "\"x y\\\\\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"\\\\\"", "\"\\\\\\\\\\\"\""},
        {"back\\\\slash", "back\\\\slash"},
        {"Grüße_✓_日本", "Grüße_✓_日本"},
        {"Grüße ✓", "\"Grüße ✓\""},
        {"-Command", "-Command"},
        {"'single'", "'single'"},
    };
    for (const Case& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.arg;
}

TEST(WinQuoteTest, DriveQueryKeepsItsDoubleQuotes) {
    EXPECT_EQ(
        quoteWindowsArg(scripts::driveQuery('C')),
        "\"Get-WmiObject -Class Win32_LogicalDisk | Where-Object {$_.DeviceID -eq \\\"C:\\\"} | "
        "Select-Object Size,FreeSpace,VolumeName\"");
}

TEST(WinQuoteTest, CommandLineSplitsBackIntoTheSameArguments) {
    std::vector<std::string> args = {
        "",
        " ",
        "\"",
        "\\",
        "\\\\",
        "\\\"",
        "a\\\\\"b\\",
        "trailing\\",
        "trailing space\\",
        "trailing space\\\\",
        "\"both ends\"",
        "tab\tand\nline",
        "Grüße ✓ 日本 \"x\"",
        scripts::stateQuery("Web's \"VM\" 01"),
        scripts::shutdown("Web*"),
        scripts::waitUntilOff("Datenbank Ä", std::chrono::seconds(300)),
        scripts::exportVM("vm", "C:\\Backups\\Web \"x\"\\"),
        scripts::exportVM("vm", "\\\\Server\\Share\\"),
        scripts::exportVM("vm ‘quoted’", "D:\\Sicherung\\vm ‘quoted’_20240101_120000"),
        scripts::startVM("vm"),
        scripts::vmList(),
    };
    for (char letter = 'A'; letter <= 'Z'; ++letter) args.push_back(scripts::driveQuery(letter));

    const std::string program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    std::vector<std::string> expected = {program};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(splitLikeWindows(windowsCommandLine(program, args)), expected);

    for (const std::string& a : args) {
        const std::vector<std::string> one = {"-Command", a};
        EXPECT_EQ(splitLikeWindows(windowsCommandLine("C:\\Program Files\\x.exe", one)),
                  (std::vector<std::string>{"C:\\Program Files\\x.exe", "-Command", a}));
    }
}

}  // namespace
}  // namespace tolm::platform
