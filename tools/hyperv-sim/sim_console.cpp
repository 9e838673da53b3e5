#include "sim_console.h"

#include "sim_platform.h"

namespace hvsim {

namespace {

ConsoleSettings& settings() {
    static ConsoleSettings current;
    return current;
}

}  // namespace

const ConsoleSettings& console() {
    return settings();
}

void setConsole(const ConsoleSettings& value) {
    settings() = value;
}

std::string consoleBytes(std::string_view text) {
    if (settings().codePage == 65001) return std::string(text);
    return encodeCodePage(text, settings().codePage);
}

void writeStdout(std::string_view text) {
    writeStdoutBytes(consoleBytes(text));
}

void writeStderr(std::string_view text) {
    writeStderrBytes(consoleBytes(text));
}

}  // namespace hvsim
