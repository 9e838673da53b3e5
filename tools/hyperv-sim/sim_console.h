// The simulated host's console: the code page its output is written in and
// the language of its messages (host.json "console_code_page" and
// "ui_language"), and the writing of standard output and error through it.
#pragma once

#include <string>
#include <string_view>

namespace hvsim {

struct ConsoleSettings {
    int codePage = 65001;         // 65001 (UTF-8, as given), 850 or 437
    std::string language = "en";  // "en" or "de"
};

// The settings of this run; the defaults until setConsole is called (by
// runScript, once host.json has been read).
const ConsoleSettings& console();
void setConsole(const ConsoleSettings& settings);

// UTF-8 text in the console's code page: as it is for 65001, else encoded
// with "?" for each character the code page lacks.
std::string consoleBytes(std::string_view text);

// Write UTF-8 text to standard output / error in the console's code page,
// and flush at once.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace hvsim
