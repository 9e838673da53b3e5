#include "store/job.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace tolm {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool verifyBackupsOf(const Job& job, std::optional<bool> defaultVerify) {
    if (job.VerifyBackups) return *job.VerifyBackups;
    return defaultVerify.value_or(false);
}

int countEnabledJobs(const std::vector<Job>& jobs) {
    int n = 0;
    for (const auto& j : jobs) n += j.Enabled ? 1 : 0;
    return n;
}

std::string nextJobID(const std::vector<Job>& jobs) {
    int64_t highest = 0;
    for (const auto& j : jobs) {
        if (auto v = parseInt64(j.JobID); v && *v > highest) highest = *v;
    }
    return std::to_string(static_cast<uint64_t>(highest) + 1);
}

std::optional<std::pair<int, int>> parseScheduleTime(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3)
        return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != colon && !isDigit(text[i])) return std::nullopt;
    }
    int hour = 0;
    for (size_t i = 0; i < colon; ++i) hour = hour * 10 + (text[i] - '0');
    const int minute = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
    if (hour > 23 || minute > 59) return std::nullopt;
    return std::pair{hour, minute};
}

}  // namespace tolm
