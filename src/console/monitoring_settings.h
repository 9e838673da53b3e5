// The monitoring settings of the jobs file's config: `tolm -metrics
// <file>|off` ("metricsFile", the metrics file for monitoring) and `tolm
// -staleafter <hours>` ("staleAfterHours", the grace before a backup counts
// as too old).
#pragma once

#include <string>

#include "console/console_context.h"

namespace tolm {

// Sets "metricsFile" to `value` as a full path (a relative one taken against
// the current folder, so that the service, whose working folder is another,
// writes the same file), or removes it for "off" in any letter case: then no
// metrics file is written. An empty value is refused. Saved: Saved; a value
// refused or not saved: NotSaved.
ChangeOutcome setMetricsFile(ConsoleContext& ctx, const std::string& value);

// Sets "staleAfterHours" to `value`, a whole number from 0 to 2147483647.
ChangeOutcome setStaleAfterHours(ConsoleContext& ctx, const std::string& value);

}  // namespace tolm
