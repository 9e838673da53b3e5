// The usage text and the version banner.
#pragma once

#include <ostream>
#include <string>

#include "app/version.h"

namespace tolm::app {

inline constexpr const char* version = TOLM_VERSION;  // the project's, set in CMakeLists.txt
inline constexpr const char* releaseDate = "2.8.2025";

// The usage text: the usage lines of the command table (app/commands.h),
// each ending with a line end.
std::string usageText();
// The three lines of the version banner, each ending with a line end.
std::string versionBanner();

// Writes the usage text to `out` (standard output in the program).
void help(std::ostream& out);

}  // namespace tolm::app
