// Modes of unit_test_helper. Each takes the arguments after the mode's name
// and returns the exit status. Add a mode: declare its function here (or in
// a header of its own included by main.cpp), define it in a file of this
// folder, and add one `if` line to main.cpp's dispatch.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolm::helpers {

using Args = std::vector<std::string>;

// Process runner modes (process_modes.cpp).
int modeEcho(const Args& args);  // each argument on a line of its own
int modeArgs(const Args& args);  // "<count>\n", then "<length>:<bytes>\n" per argument
int modeInterleave(
    const Args& args);           // "out <i>" / "err <i>" lines, alternating streams, args[0] lines
int modeExit(const Args& args);  // prints "exiting\n" on each stream, exits with status args[0]
int modeSignal(const Args& args);  // ends by signal args[0]
int modeBig(const Args& args);     // args[0] bytes of pattern, chunks alternating stdout and stderr
int modeStdin(const Args& args);   // "stdin:<bytes read until end>\n"
int modeFds(const Args& args);     // "fds:" and every open descriptor above 2, one per line

// Service framework modes (service_modes.cpp).
bool isServiceStandIn(
    const char* argv0);  // a copy named "svc-stand-in..." runs modeService without arguments
int modeService(const Args& args);  // runs as the service TOLMService beside the executable

// Jobs store modes (store_modes.cpp).
int modeStoreSaveLoop(
    const Args& args);  // saves a changing job list to jobs file args[0] until killed
int modeStoreChurn(
    const Args& args);  // adds, stamps and removes jobs "<args[1]>-<i>" in args[0]; see the file

// The byte at `offset` of modeBig's output (shared with the tests that check it).
inline char bigPatternByte(size_t offset) {
    return static_cast<char>('a' + (offset * 7 + offset / 4093) % 26);
}

}  // namespace tolm::helpers
