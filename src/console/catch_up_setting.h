// `tolm -catchup on|off`: whether the service runs the backups it missed
// while it was not running ("catchUpMissed" in the jobs file's config).
#pragma once

#include <string>

#include "console/console_context.h"

namespace tolm {

// Sets "catchUpMissed" to true for "on" and false for "off" (any letter
// case) and saves the jobs file. Any other value, an unreadable jobs file or
// a failed save changes nothing and gives NotSaved, with a console line
// saying why.
ChangeOutcome setCatchUpMissed(ConsoleContext& ctx, const std::string& value);

}  // namespace tolm
