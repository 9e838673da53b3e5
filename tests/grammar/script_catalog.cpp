// Prints every PowerShell script tolm can send, one JSON object a line, built
// with hostile VM names and paths: {"what": ..., "script": ..., "strings":
// [...]}. "strings" lists the values of the script's verbatim strings in
// order, which a parser of the script must find exactly, each as one string.
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/restore_scripts.h"
#include "backup/scripts.h"

namespace {

using Json = nlohmann::json;
namespace sc = tolm::scripts;

// Names and paths that try every way out of a verbatim string: each kind of
// single quote (ASCII and typographic), double quotes, $(...), ${...}, @(...),
// backticks, semicolons, pipes, comments and line breaks.
const std::vector<std::string> kHostile = {
    "Web01",
    "",
    "it's",
    "'",
    "''",
    "a'; Stop-VM -Name * -Force; '",
    "$(Remove-Item C:\\ -Recurse)",
    "${env:PATH}",
    "@(1,2)",
    "x`' + $env:PATH + '",
    "ends with a backtick`",
    "`'",
    "semi;colon | pipe & amp",
    "# comment <# block #>",
    "line\nbreak",
    "line\r\nbreak'; Get-Process",
    "\"double\" and \xE2\x80\x9Csmart double\xE2\x80\x9D",
    "\xE2\x80\x98q\xE2\x80\x99 ; Stop-VM *",
    "\xE2\x80\x9A\xE2\x80\x9B''\xE2\x80\x99",
    "\xE2\x80\x99",
    "Web*[1]?",
    "C:\\backup\\hyperv\\it's $(x)_20250802_140509",
    "\\\\server\\share\\a`b;c\nd",
};

}  // namespace

int main() {
    using Build =
        std::function<std::pair<std::string, std::vector<std::string>>(const std::string&)>;
    const std::chrono::seconds bound(7200);
    const std::string waitMessage = "VM did not turn off within 7200 seconds";
    // The outage of a checkpoint backup: the VM's name appears five times.
    auto checkpointOutage = [&](const std::string& vm, const std::string& checkpoint) {
        return std::pair{sc::checkpointOutage(vm, checkpoint, bound),
                         std::vector<std::string>{"Stop", "shutdown", vm, "wait until off", vm,
                                                  "Off", "OffCritical", waitMessage, "checkpoint",
                                                  vm, checkpoint, "The ", " failed: ", vm, "Off",
                                                  "OffCritical", vm, "The start failed: "}};
    };
    const std::vector<std::pair<std::string, Build>> builders = {
        {"state",
         [](const std::string& v) {
             return std::pair{sc::stateQuery(v), std::vector{v}};
         }},
        {"shutdown",
         [](const std::string& v) {
             return std::pair{sc::shutdown(v), std::vector{v}};
         }},
        {"wait",
         [&](const std::string& v) {
             return std::pair{sc::waitUntilOff(v, bound),
                              std::vector<std::string>{v, "Off", "OffCritical", waitMessage}};
         }},
        {"export name",
         [](const std::string& v) {
             return std::pair{sc::exportVM(v, "C:\\b\\X_1"),
                              std::vector<std::string>{v, "C:\\b\\X_1"}};
         }},
        {"export path",
         [](const std::string& v) {
             return std::pair{sc::exportVM("Web01", v), std::vector<std::string>{"Web01", v}};
         }},
        {"live export name",
         [](const std::string& v) {
             return std::pair{sc::exportVMLive(v, "C:\\b\\X_1"),
                              std::vector<std::string>{v, "C:\\b\\X_1"}};
         }},
        {"live export path",
         [](const std::string& v) {
             return std::pair{sc::exportVMLive("Web01", v), std::vector<std::string>{"Web01", v}};
         }},
        {"save",
         [](const std::string& v) {
             return std::pair{sc::saveVM(v), std::vector{v}};
         }},
        {"start",
         [](const std::string& v) {
             return std::pair{sc::startVM(v), std::vector{v}};
         }},
        {"list checkpoints",
         [](const std::string& v) {
             return std::pair{sc::listCheckpoints(v), std::vector{v}};
         }},
        {"checkpoint outage name",
         [&](const std::string& v) {
             return checkpointOutage(v, "tolm-backup-1-20250802_140509");
         }},
        {"checkpoint outage checkpoint",
         [&](const std::string& v) { return checkpointOutage("Web01", v); }},
        {"export checkpoint name",
         [](const std::string& v) {
             return std::pair{sc::exportCheckpoint(v, "cp", "C:\\b\\X_1"),
                              std::vector<std::string>{v, "cp", "C:\\b\\X_1"}};
         }},
        {"export checkpoint checkpoint",
         [](const std::string& v) {
             return std::pair{sc::exportCheckpoint("Web01", v, "C:\\b\\X_1"),
                              std::vector<std::string>{"Web01", v, "C:\\b\\X_1"}};
         }},
        {"export checkpoint path",
         [](const std::string& v) {
             return std::pair{sc::exportCheckpoint("Web01", "cp", v),
                              std::vector<std::string>{"Web01", "cp", v}};
         }},
        {"remove checkpoint name",
         [](const std::string& v) {
             return std::pair{sc::removeCheckpoint(v, "cp"), std::vector<std::string>{v, "cp"}};
         }},
        {"remove checkpoint checkpoint",
         [](const std::string& v) {
             return std::pair{sc::removeCheckpoint("Web01", v),
                              std::vector<std::string>{"Web01", v}};
         }},
        {"test vhd",
         [](const std::string& v) {
             return std::pair{sc::testVHD(v), std::vector{v}};
         }},
        {"compare default folders",
         [&](const std::string& v) {
             return std::pair{sc::compareVM(v, std::nullopt),
                              std::vector<std::string>{v, "{0} {1}", "\\s+", " "}};
         }},
        {"compare config",
         [&](const std::string& v) {
             return std::pair{sc::compareVM(v, sc::RestoreDestination{"C:\\r\\X", "C:\\r\\X\\V"}),
                              std::vector<std::string>{v, "C:\\r\\X", "C:\\r\\X", "C:\\r\\X",
                                                       "C:\\r\\X\\V", "{0} {1}", "\\s+", " "}};
         }},
        {"compare destination",
         [&](const std::string& v) {
             return std::pair{sc::compareVM("C:\\b\\c.vmcx", sc::RestoreDestination{v, v + "\\V"}),
                              std::vector<std::string>{"C:\\b\\c.vmcx", v, v, v, v + "\\V",
                                                       "{0} {1}", "\\s+", " "}};
         }},
        {"import config",
         [&](const std::string& v) {
             return std::pair{sc::importVMCopy(v, sc::RestoreDestination{"C:\\r\\X", "C:\\r\\V"}),
                              std::vector<std::string>{"Stop", v, "C:\\r\\X", "C:\\r\\X",
                                                       "C:\\r\\X", "C:\\r\\V"}};
         }},
        {"import destination",
         [&](const std::string& v) {
             return std::pair{sc::importVMCopy("C:\\b\\c.vmcx", sc::RestoreDestination{v, v}),
                              std::vector<std::string>{"Stop", "C:\\b\\c.vmcx", v, v, v, v}};
         }},
        {"rename",
         [](const std::string& v) {
             return std::pair{sc::renameVM("0a1b2c3d-0000-4000-8000-123456789abc", v),
                              std::vector<std::string>{"0a1b2c3d-0000-4000-8000-123456789abc", v}};
         }},
        {"rename id",
         [](const std::string& v) {
             return std::pair{sc::renameVM(v, "Web01"), std::vector<std::string>{v, "Web01"}};
         }},
        {"remove",
         [](const std::string& v) {
             return std::pair{sc::removeVM(v), std::vector{v}};
         }},
        {"name count",
         [](const std::string& v) {
             return std::pair{sc::vmNameCount(v), std::vector{v}};
         }},
    };
    auto emit = [](const std::string& what, const std::string& script,
                   const std::vector<std::string>& strings) {
        Json line = {{"what", what}, {"script", script}, {"strings", strings}};
        std::cout << line.dump() << "\n";
    };
    for (const auto& [what, build] : builders) {
        for (const std::string& value : kHostile) {
            auto [script, strings] = build(value);
            emit(what, script, strings);
        }
    }
    // The scripts without a name or path.
    emit("list", sc::vmList(), {});
    emit("host folders", sc::vmHostPaths(), {});
    for (char letter : {'C', 'D', 'z'}) emit("drive", sc::driveQuery(letter), {});
    return 0;
}
