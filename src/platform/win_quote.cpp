#include "platform/win_quote.h"

namespace tolm::platform {

std::string quoteWindowsArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line = "\"";
    line += program;
    line += '"';
    for (const std::string& a : args) {
        line += ' ';
        line += quoteWindowsArg(a);
    }
    return line;
}

}  // namespace tolm::platform
