#include "platform/console.h"

#include <iostream>

namespace tolm::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

void initConsole() {}

std::istream& consoleInput() {
    return std::cin;
}

}  // namespace tolm::platform
