#include "app/usage.h"

#include <fmt/format.h>

#include "app/commands.h"

namespace tolm::app {

std::string usageText() {
    return commandUsage();
}

std::string versionBanner() {
    return fmt::format("Tolmarin v{}\nTolmarin backup agent for Hyper-V\nReleased: {}\n", version,
                       releaseDate);
}

void help(std::ostream& out) {
    out << usageText();
    out.flush();
}

}  // namespace tolm::app
