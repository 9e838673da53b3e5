#include "backup/space_check.h"

#include <fmt/format.h>

#include "backup/retention.h"
#include "platform/volume.h"
#include "util/log.h"

namespace tolm {
namespace {

std::string sizeText(std::uint64_t bytes) {
    constexpr double kGiB = 1073741824.0;
    if (bytes >= (std::uint64_t{1} << 30))
        return fmt::format("{:.2f} GB", static_cast<double>(bytes) / kGiB);
    return fmt::format("{:.2f} MB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace

std::uint64_t spaceNeeded(std::uint64_t lastSize) {
    return lastSize + lastSize / 10;
}

Status checkSpaceFor(const std::string& vm, const std::string& backupRoot,
                     std::optional<std::int64_t> lastSize, const FreeSpaceQuery& freeSpace) {
    if (!lastSize || *lastSize < 0) {
        TOLM_LOG("No complete backup of VM '{}' is known: the free space is not checked\n", vm);
        return ok();
    }
    auto free = freeSpace(backupRoot);
    if (!free) {
        TOLM_LOG("The free space is not checked for VM '{}': {}\n", vm, free.error());
        return ok();
    }
    const std::uint64_t needed = spaceNeeded(static_cast<std::uint64_t>(*lastSize));
    if (*free >= needed) {
        TOLM_LOG("Free space in {}: {} ({} needed for VM '{}')\n", backupRoot, sizeText(*free),
                 sizeText(needed), vm);
        return ok();
    }
    Error refused(fmt::format(
        "not enough free space in the backup folder {}: {} needed ({} bytes; the last backup of "
        "VM '{}' plus 10 %), {} free ({} bytes); the VM was not shut down",
        backupRoot, sizeText(needed), needed, vm, sizeText(*free), *free));
    TOLM_LOG("{}\n", refused.message);
    return fail(refused);
}

Status checkSpaceBeforeShutdown(const BackupEngine& engine, const Job& job) {
    const std::string root = engine.store.backupRoot();
    return checkSpaceFor(job.VMName, root, lastCompleteBackupSize(root, job),
                         [](const std::string& folder) { return platform::freeSpace(folder); });
}

}  // namespace tolm
