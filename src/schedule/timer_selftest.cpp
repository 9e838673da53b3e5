#include "schedule/timer_selftest.h"

#include <fmt/format.h>

#include <string>
#include <thread>

#include "util/log.h"
#include "util/time_format.h"

namespace tolm {

void testTimerSystem(std::ostream& out, std::chrono::nanoseconds period, int ticks) {
    out << "Testing timer system with 30-second intervals...\n" << std::flush;
    TOLM_LOG("Starting timer system test...");
    const auto start = std::chrono::steady_clock::now();

    const std::string announce =
        fmt::format("Test timer will fire {} times with 30-second intervals\n", ticks);
    out << announce << std::flush;
    TOLM_LOG("{}", announce);

    for (int testCount = 1; testCount <= ticks; ++testCount) {
        std::this_thread::sleep_until(start + period * testCount);
        const std::string line = fmt::format("==== TEST TIMER FIRED {}/{} ==== at {}\n", testCount,
                                             ticks, formatStamp(std::chrono::system_clock::now()));
        out << line << std::flush;
        TOLM_LOG("{}", line);
    }

    out << "Timer test completed successfully!\n" << std::flush;
    TOLM_LOG("Timer test completed successfully!");
}

}  // namespace tolm
