#include "backup/scripts.h"

#include <fmt/format.h>

namespace tolm::scripts {

std::string psQuote(std::string_view text) {
    std::string out = "'";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\'') {
            out += "''";
            continue;
        }
        // U+2018..U+201B are E2 80 98..9B in UTF-8.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            unsigned char c3 = static_cast<unsigned char>(text[i + 2]);
            if (c3 >= 0x98 && c3 <= 0x9B) {
                std::string_view q = text.substr(i, 3);
                out += q;
                out += q;
                i += 2;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    out += "'";
    return out;
}

std::string vmNameArg(std::string_view vm) {
    return "([WildcardPattern]::Escape(" + psQuote(vm) + "))";
}

std::string stateQuery(std::string_view vm) {
    return "(Get-VM -Name " + vmNameArg(vm) + ").State";
}

std::string shutdown(std::string_view vm) {
    return "Stop-VM -Name " + vmNameArg(vm) + " -Force -Confirm:$false";
}

std::string waitUntilOff(std::string_view vm, std::chrono::seconds bound) {
    long long n = static_cast<long long>(bound.count());
    return fmt::format(
        "$deadline = (Get-Date).AddSeconds({0}); "
        "while ((Get-VM -Name {1}).State -notin 'Off','OffCritical') {{ "
        "if ((Get-Date) -ge $deadline) {{ throw 'VM did not turn off within {0} seconds' }}; "
        "Start-Sleep -Seconds 5 }}",
        n, vmNameArg(vm));
}

std::string exportVM(std::string_view vm, std::string_view path) {
    return "Export-VM -Name " + vmNameArg(vm) + " -Path " + psQuote(path);
}

std::string exportVMLive(std::string_view vm, std::string_view path) {
    return exportVM(vm, path) + " -CaptureLiveState CaptureDataConsistentState";
}

std::string saveVM(std::string_view vm) {
    return "Save-VM -Name " + vmNameArg(vm);
}

std::string listCheckpoints(std::string_view vm) {
    return "Get-VMSnapshot -VMName " + vmNameArg(vm) + " | Select-Object -ExpandProperty Name";
}

std::string checkpointOutage(std::string_view vm, std::string_view checkpoint,
                             std::chrono::seconds bound) {
    const long long n = static_cast<long long>(bound.count());
    const std::string name = vmNameArg(vm);
    return fmt::format(
        "$ErrorActionPreference = 'Stop'; $step = 'shutdown'; "
        "try {{ Stop-VM -Name {1} -Force -Confirm:$false; $step = 'wait until off'; "
        "$deadline = (Get-Date).AddSeconds({0}); "
        "while ((Get-VM -Name {1}).State -notin 'Off','OffCritical') {{ "
        "if ((Get-Date) -ge $deadline) {{ throw 'VM did not turn off within {0} seconds' }}; "
        "Start-Sleep -Seconds 1 }}; "
        "$step = 'checkpoint'; Checkpoint-VM -Name {1} -SnapshotName {2} }} "
        "catch {{ throw ('The ' + $step + ' failed: ' + $_) }} "
        "finally {{ if ((Get-VM -Name {1}).State -in 'Off','OffCritical') {{ "
        "try {{ Start-VM -Name {1} }} catch {{ throw ('The start failed: ' + $_) }} }} }}",
        n, name, psQuote(checkpoint));
}

std::string exportCheckpoint(std::string_view vm, std::string_view checkpoint,
                             std::string_view path) {
    return "Export-VMSnapshot -VMName " + vmNameArg(vm) + " -Name " + vmNameArg(checkpoint) +
           " -Path " + psQuote(path);
}

std::string removeCheckpoint(std::string_view vm, std::string_view checkpoint) {
    return "Remove-VMSnapshot -VMName " + vmNameArg(vm) + " -Name " + vmNameArg(checkpoint) +
           " -Confirm:$false";
}

std::string startVM(std::string_view vm) {
    return "Start-VM -Name " + vmNameArg(vm);
}

std::string vmList() {
    return "Get-VM | Select-Object -ExpandProperty Name";
}

std::string driveQuery(char letter) {
    return fmt::format(
        "Get-WmiObject -Class Win32_LogicalDisk | Where-Object {{$_.DeviceID -eq \"{}:\"}} | "
        "Select-Object Size,FreeSpace,VolumeName",
        letter);
}

}  // namespace tolm::scripts
