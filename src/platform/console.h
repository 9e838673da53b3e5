// The console: command-line arguments, output set-up and typed input, all as
// UTF-8.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace tolm::platform {

// The arguments after the program's name, as UTF-8. On Windows they are taken
// from the process's own wide command line (argv is ignored there, since the
// C runtime's argv is in the ANSI code page and loses other characters).
std::vector<std::string> commandLineArgs(int argc, char** argv);

// Call once at start, before anything is written. Windows: the console's
// output and input code pages become UTF-8 and standard output and error are
// put in binary mode, so bytes are written unchanged and lines end in "\n" as
// on Linux. POSIX: nothing.
void initConsole();

// Windows: puts the console's code pages back as they were before
// initConsole, since the console (the user's command prompt) outlives the
// process. Called on the way out (exitProcess), after the last output.
// POSIX: nothing.
void restoreConsole();

// The stream that dialogues read typed answers from; tied to std::cout, so a
// prompt is flushed before each read. POSIX: std::cin. Windows: when standard
// input is a console, the typed text converted to UTF-8; when it is a pipe or
// a file, its bytes as they are. On Windows every "\r" directly before "\n" is
// dropped, so lines read with std::getline never end in "\r".
// Not thread-safe: one dialogue reads at a time.
std::istream& consoleInput();

// Whether standard output is a terminal that shows text as it is written, so
// a line can be redrawn in place. POSIX: isatty. Windows: a console
// (GetConsoleMode succeeds); a pipe or a file is not one.
bool stdoutIsTerminal();

// The width of that terminal in characters; 80 when it cannot be told.
int terminalColumns();

}  // namespace tolm::platform
