#include "app/usage.h"

#include <fmt/format.h>

namespace tolm::app {

// One line of the text per source line.
// clang-format off
std::string usageText() {
    return "Usage: tolm [options]\n"
           "Options:\n"
           "  -start <vm>          Start backup for VM (e.g., tolm -start VM1)\n"
           "  -lb                  List all backup jobs (e.g., tolm -lb)\n"
           "  -lvm                 List all VMs on host (e.g., tolm -lvm)\n"
           "  -add <vm>            Add VM to backup list (e.g., tolm -add VM1)\n"
           "  -edit <jobID>        Edit backup schedule for a job (e.g., tolm -edit 1)\n"
           "  -rm <jobID>          Remove job from list (e.g., tolm -rm 1)\n"
           "  -test                Test timer functionality with short intervals (e.g., tolm -test)\n"
           "  -s <command>         Control the service (install, uninstall, start, stop, restart, status)\n"
           "  -bf                  Interactive backup folder browser (e.g., tolm -bf)\n"
           "  -help                Show this help (e.g., tolm -help)\n"
           "  -version             Show version info (e.g., tolm -version)\n"
           "  -keep <N>            Keep N complete backups of each VM, 0 keeps all (e.g., tolm -keep 7)\n"
           "  -keep <N> -job <id>  Keep N complete backups of this job's VM (e.g., tolm -keep 3 -job 1)\n"
           "  -mode <m> -job <id>  Set a job's backup mode: offline, live or saved (e.g., tolm -mode live -job 1)\n"
           "  -job <jobID>         Show one job, with its backup mode (e.g., tolm -job 1)\n"
           "  -catchup on|off      Run backups missed while the service was down (e.g., tolm -catchup on)\n";
}
// clang-format on

std::string versionBanner() {
    return fmt::format("Tolmarin v{}\nTolmarin backup agent for Hyper-V\nReleased: {}\n", version,
                       releaseDate);
}

void help(std::ostream& out) {
    out << usageText();
    out.flush();
}

}  // namespace tolm::app
