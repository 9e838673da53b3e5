/*
 * Splits off the sign, formats the magnitude as one scaled unit below a second or as h, m and s
 * from there up, then puts the sign back.
 */
#include "util/duration_text.h"

#include <cstdint>

namespace tolm {
namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string fixed(uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        int digit = static_cast<int>(v % 10);
        print = print || digit != 0;
        // Digits come lowest first, so zeros are skipped only until the first nonzero one:
        // fixed(1050, 3) gives "1.05".
        if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    std::string out = std::to_string(v);
    if (print) out += "." + frac;
    return out;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
    int64_t n = d.count();
    if (n == 0) return "0s";
    bool neg = n < 0;
    // Negated as unsigned, since -n would overflow for the smallest int64_t.
    uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
    std::string out;
    if (u < 1000000000ULL) {
        if (u < 1000ULL) {
            out = std::to_string(u) + "ns";
        } else if (u < 1000000ULL) {
            out = fixed(u, 3) + "\u00b5s";
        } else {
            out = fixed(u, 6) + "ms";
        }
    } else {
        uint64_t secsTotal = u / 1000000000ULL;
        uint64_t frac = u % 1000000000ULL;
        uint64_t secs = secsTotal % 60;
        uint64_t mins = (secsTotal / 60) % 60;
        uint64_t hours = secsTotal / 3600;
        out = fixed(secs * 1000000000ULL + frac, 9) + "s";
        // Zero minutes are kept when there are hours: 3600 s gives "1h0m0s".
        if (hours > 0 || mins > 0) out = std::to_string(mins) + "m" + out;
        if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
    return neg ? "-" + out : out;
}

}  // namespace tolm
