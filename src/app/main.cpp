// The process entry of tolm; everything it does lives in the core library
// (app/dispatch.h) so that tests reach it.
#include "app/dispatch.h"
#include "platform/console.h"
#include "util/exit.h"

int main(int argc, char** argv) {
    tolm::platform::initConsole();
    tolm::exitProcess(tolm::app::runMain(tolm::platform::commandLineArgs(argc, argv)));
}
