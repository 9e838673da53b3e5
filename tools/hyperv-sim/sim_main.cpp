// powershell(.exe) for tests and the demo: a simulated Hyper-V host that
// understands exactly the scripts the backup agent sends. See README.md.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sim_commands.h"
#include "sim_host.h"
#include "sim_platform.h"
#include "sim_restore.h"
#include "sim_script.h"

namespace {

// The simulator's own complaints are not PowerShell's output: UTF-8 always.
int refuse(const std::string& message) {
    hvsim::writeStderrBytes("hyperv-sim: " + message + "\r\n");
    return 1;
}

std::string shown(const std::vector<std::string>& args) {
    if (args.empty()) return "(none)";
    return fmt::format("[{}]", fmt::join(args, "] ["));
}

int simulate(int argc, char** argv) {
    namespace fs = std::filesystem;
    hvsim::prepareStandardStreams();
    std::vector<std::string> args = hvsim::commandArguments(argc, argv);

    std::optional<std::string> state = hvsim::environmentVariable("HYPERV_SIM_STATE");
    if (!state || state->empty())
        return refuse(
            "HYPERV_SIM_STATE is not set; it must name the simulated host's state folder");
    fs::path folder = hvsim::u8path(*state);
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return refuse(fmt::format("the state folder {} (HYPERV_SIM_STATE) does not exist", *state));

    std::optional<std::string> script;
    if (args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" &&
        args[2] == "-Command")
        script = args[3];
    hvsim::appendScriptLog(folder, args, script);
    if (!script)
        return refuse(
            "expected exactly four arguments, -NoProfile -NonInteractive -Command and the "
            "script; got " +
            shown(args));

    std::optional<hvsim::Script> parsed = hvsim::parseScript(*script);
    if (!parsed) {
        if (auto restore = hvsim::parseRestoreScript(*script))
            return hvsim::runRestoreScript(*restore, *script, folder);
    }
    if (!parsed) return refuse("the simulated host does not understand this script: " + *script);
    return hvsim::runScript(*parsed, *script, folder);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return simulate(argc, argv);
    } catch (const hvsim::HostError& e) {
        return refuse(e.what());
    } catch (const std::exception& e) {
        return refuse(fmt::format("internal error: {}", e.what()));
    }
}
