#include "console/monitoring_settings.h"

#include <fmt/format.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/text.h"
#include "util/log.h"

namespace tolm {

ChangeOutcome setMetricsFile(ConsoleContext& ctx, const std::string& value) {
    if (trimSpace(value).empty()) {
        ctx.out << "Invalid value for -metrics: give the metrics file's path, or off\n"
                << std::flush;
        return ChangeOutcome::NotSaved;
    }
    std::optional<std::string> path;
    if (toLowerFull(value) != "off") {
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(u8path(value), ec);
        if (ec) {
            ctx.out << fmt::format("Invalid value for -metrics: {}: {}\n", value, ec.message())
                    << std::flush;
            return ChangeOutcome::NotSaved;
        }
        path = pathString(full.lexically_normal());
    }
    if (refuseUnreadableJobsFile(ctx)) return ChangeOutcome::NotSaved;
    ctx.store.update([&path](JobsState& s) { s.metricsFile = path; });
    if (!saveReported(ctx, "Failed to save the metrics file setting: {}\n")) {
        ctx.out.flush();
        return ChangeOutcome::NotSaved;
    }
    if (path) {
        TOLM_LOG("Metrics file set to {}\n", *path);
        ctx.out << fmt::format(
            "Metrics file set to {}: the service writes it when it starts and after every "
            "backup, and so does -start.\n",
            *path);
        std::error_code ec;
        if (!std::filesystem::is_directory(u8path(*path).parent_path(), ec))
            ctx.out << fmt::format(
                "Warning: the folder {} does not exist; create it, or the "
                "metrics file cannot be written.\n",
                pathString(u8path(*path).parent_path()));
    } else {
        TOLM_LOG("Metrics file switched off");
        ctx.out << "Metrics file switched off: no metrics file is written.\n";
    }
    ctx.out << std::flush;
    return ChangeOutcome::Saved;
}

ChangeOutcome setStaleAfterHours(ConsoleContext& ctx, const std::string& value) {
    const std::optional<int64_t> hours = parseInt64(value);
    const bool digitsOnly =
        !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    if (!hours || !digitsOnly || *hours > INT_MAX) {
        ctx.out << fmt::format(
                       "Invalid value for -staleafter: {} (use a whole number of hours from 0)\n",
                       value)
                << std::flush;
        return ChangeOutcome::NotSaved;
    }
    if (refuseUnreadableJobsFile(ctx)) return ChangeOutcome::NotSaved;
    const int grace = static_cast<int>(*hours);
    ctx.store.update([grace](JobsState& s) { s.staleAfterHours = grace; });
    if (!saveReported(ctx, "Failed to save the stale backup setting: {}\n")) {
        ctx.out.flush();
        return ChangeOutcome::NotSaved;
    }
    TOLM_LOG("Backups count as too old {} hour(s) after their schedule's interval\n", grace);
    ctx.out << fmt::format(
                   "A backup counts as too old {} hour(s) after its schedule's interval (1 day, 7 "
                   "days or 31 days) has passed.\n"
                   "The running service uses it from its next hourly check.\n",
                   grace)
            << std::flush;
    return ChangeOutcome::Saved;
}

}  // namespace tolm
