/*
 * Buffers are emptied by hand, the calling thread's open LogBatch included, because std::_Exit
 * runs no cleanup that would.
 */
#include "util/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/console.h"
#include "util/log.h"

namespace tolm {

void exitProcess(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    Logger::instance().flush();
    platform::restoreConsole();
    std::_Exit(code);
}

}  // namespace tolm
