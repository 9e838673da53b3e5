// The console's timer self-test: shows that timers fire in this process by
// waiting for `ticks` ticks, `period` apart, reporting each on `out` and in
// the log. Touches no job and no job timer.
#pragma once

#include <chrono>
#include <ostream>

namespace tolm {

// Ticks come at period, 2*period, ... after the start on the steady clock,
// whatever the reporting of a tick costs, so they never drift. Blocks until
// the last tick has been reported.
void testTimerSystem(std::ostream& out, std::chrono::nanoseconds period = std::chrono::seconds(30),
                     int ticks = 6);

}  // namespace tolm
