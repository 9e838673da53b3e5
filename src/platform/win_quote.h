// Building a Windows command line. A Windows program receives one command
// line, not a list of arguments; it splits the line again itself, and
// programs that use CommandLineToArgvW or the C runtime's start-up code apply
// the same rules. This is the inverse of those rules. Pure text code in
// UTF-8, compiled on every platform so it can be tested anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolm::platform {

// `arg` as one command-line argument: unchanged when it is non-empty and holds
// no space, tab, line break or double quote; otherwise wrapped in double
// quotes, each double quote inside escaped with a backslash and the
// backslashes before a double quote (or before the closing quote) doubled.
std::string quoteWindowsArg(std::string_view arg);

// The whole command line: `program` in double quotes (the first word is split
// by simpler rules that know no escapes; a file path cannot contain a double
// quote), then each of `args` quoted by quoteWindowsArg, separated by single
// spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace tolm::platform
