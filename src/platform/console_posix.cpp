/*
 * Serves the console from the plain standard streams: arguments pass on byte for byte, and set-up
 * and restoring have nothing to do.
 */
#include "platform/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

namespace tolm::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

void initConsole() {}

void restoreConsole() {}

std::istream& consoleInput() {
    return std::cin;
}

bool stdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int terminalColumns() {
    winsize ws{};
    // A terminal may report zero columns, which counts as unknown too.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace tolm::platform
