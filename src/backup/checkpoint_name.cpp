#include "backup/checkpoint_name.h"

namespace tolm {

std::string checkpointName(std::string_view jobID, SystemTime t) {
    std::string name(kCheckpointPrefix);
    name += jobID;
    name += '-';
    name += formatFolderStamp(t);
    return name;
}

bool isJobCheckpoint(std::string_view name, std::string_view jobID) {
    std::string start(kCheckpointPrefix);
    start += jobID;
    start += '-';
    if (!name.starts_with(start)) return false;
    const std::string_view stamp = name.substr(start.size());
    if (stamp.size() != 15) return false;
    for (size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        if (i == 8 ? stamp[i] != '_' : !digit) return false;
    }
    return true;
}

}  // namespace tolm
