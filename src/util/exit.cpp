#include "util/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "util/log.h"

namespace tolm {

void exitProcess(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    Logger::instance().flush();
    std::_Exit(code);
}

}  // namespace tolm
