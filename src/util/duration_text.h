#pragma once

#include <chrono>
#include <string>

namespace tolm {

// A span as the system writes it: "1h2m3.5s", "4m0s", "45m0.5s", "1.5ms",
// "0s", "-2s". Units above a second are h, m, s with leading zero units left
// out and seconds carrying up to nine decimals without trailing zeros; spans
// under a second use ms, µs or ns.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace tolm
