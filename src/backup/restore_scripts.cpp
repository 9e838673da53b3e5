#include "backup/restore_scripts.h"

#include "backup/scripts.h"

namespace tolm::scripts {

namespace {

std::string compareReport(std::string_view config, const std::optional<RestoreDestination>& to) {
    std::string s = "$report = Compare-VM -Path " + psQuote(config) + " -Copy -GenerateNewId";
    if (to) {
        const std::string vm = psQuote(to->vmPath);
        s += " -VirtualMachinePath " + vm + " -SnapshotFilePath " + vm + " -SmartPagingFilePath " +
             vm + " -VhdDestinationPath " + psQuote(to->vhdPath);
    }
    return s;
}

}  // namespace

std::string vmHostPaths() {
    return "Get-VMHost | ForEach-Object { $_.VirtualMachinePath; $_.VirtualHardDiskPath }";
}

std::string testVHD(std::string_view path) {
    return "Test-VHD -Path ([WildcardPattern]::Escape(" + psQuote(path) + "))";
}

std::string compareVM(std::string_view config, const std::optional<RestoreDestination>& to) {
    return compareReport(config, to) +
           "; foreach ($i in $report.Incompatibilities) { '{0} {1}' -f $i.MessageId, "
           "($i.Message -replace '\\s+', ' ') }";
}

std::string importVMCopy(std::string_view config, const RestoreDestination& to) {
    return "$ErrorActionPreference = 'Stop'; " + compareReport(config, to) +
           "; foreach ($i in $report.Incompatibilities) { if ($i.MessageId -eq " +
           std::string(kMissingSwitchMessageId) +
           ") { $i.Source | Disconnect-VMNetworkAdapter } }; "
           "(Import-VM -CompatibilityReport $report).Id.ToString()";
}

std::string renameVM(std::string_view id, std::string_view name) {
    return "Rename-VM -VM (Get-VM -Id " + psQuote(id) + ") -NewName " + psQuote(name);
}

std::string removeVM(std::string_view id) {
    return "Remove-VM -VM (Get-VM -Id " + psQuote(id) + ") -Force";
}

std::string vmNameCount(std::string_view name) {
    return "@(Get-VM -Name " + vmNameArg(name) + " -ErrorAction SilentlyContinue).Count";
}

}  // namespace tolm::scripts
