// Helper program for unit tests: `unit_test_helper <mode> [args...]`.
#include <string>
#include <vector>

#include "modes.h"

int main(int argc, char** argv) {
    using namespace tolm::helpers;
    if (argc < 2 && isServiceStandIn(argv[0])) return modeService({});
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    const Args args(argv + 2, argv + argc);
    if (mode == "echo") return modeEcho(args);
    if (mode == "args") return modeArgs(args);
    if (mode == "interleave") return modeInterleave(args);
    if (mode == "exit") return modeExit(args);
    if (mode == "signal") return modeSignal(args);
    if (mode == "big") return modeBig(args);
    if (mode == "stdin") return modeStdin(args);
    if (mode == "fds") return modeFds(args);
    if (mode == "store-save-loop") return modeStoreSaveLoop(args);
    if (mode == "store-churn") return modeStoreChurn(args);
    return 2;
}
