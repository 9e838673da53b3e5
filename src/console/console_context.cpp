#include "console/console_context.h"

#include <fmt/format.h>

#include "util/log.h"

namespace tolm {

std::string unreadableJobsFileText(const std::string& jobsFile) {
    return fmt::format("Not saved: the jobs file {} cannot be read; fix or remove it first.",
                       jobsFile);
}

bool refuseUnreadableJobsFile(ConsoleContext& ctx) {
    if (ctx.store.loadState() != LoadState::Unreadable) return false;
    const std::string file = ctx.store.jobsFile();
    TOLM_LOG(
        "ERROR: Jobs file {} exists but cannot be read or parsed; nothing is changed or saved\n",
        file);
    ctx.out << unreadableJobsFileText(file) << '\n' << std::flush;
    return true;
}

bool saveReported(ConsoleContext& ctx, const char* logFormat) {
    auto saved = ctx.store.saveJobs();
    if (saved) return true;
    TOLM_LOG(fmt::runtime(logFormat), saved.error());
    ctx.out << fmt::format("Failed to save jobs configuration: {}\n", saved.error());
    return false;
}

}  // namespace tolm
