#include "console/catch_up_setting.h"

#include <fmt/format.h>

#include "base/text.h"
#include "util/log.h"

namespace tolm {

ChangeOutcome setCatchUpMissed(ConsoleContext& ctx, const std::string& value) {
    const std::string word = toLowerFull(value);
    if (word != "on" && word != "off") {
        ctx.out << fmt::format("Invalid value for -catchup: {} (use on or off)\n", value)
                << std::flush;
        return ChangeOutcome::NotSaved;
    }
    if (refuseUnreadableJobsFile(ctx)) return ChangeOutcome::NotSaved;
    const bool on = word == "on";
    ctx.store.update([on](JobsState& s) { s.catchUpMissed = on; });
    if (!saveReported(ctx, "Failed to save the catch-up setting: {}\n")) {
        ctx.out.flush();
        return ChangeOutcome::NotSaved;
    }
    TOLM_LOG("Catching up missed runs set {}\n", word);
    ctx.out << (on ? "Catching up missed runs is on: when the service starts, it runs each "
                     "backup it missed once, one at a time.\n"
                   : "Catching up missed runs is off: the service only reports the backups it "
                     "missed.\n")
            << "The setting takes effect the next time the service starts.\n"
            << std::flush;
    return ChangeOutcome::Saved;
}

}  // namespace tolm
