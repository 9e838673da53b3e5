// Opening the log file and pointing the process-wide logger at it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/error.h"

namespace tolm::app {

// A log file strictly larger than this is moved to "<log>.old" when opened.
inline constexpr std::uintmax_t kLogRotateThreshold = 10485760;

// Creates the log file's folder (with its parents), opens the file for
// appending (created when missing) and rotates it when it is larger than
// `rotateAbove` bytes: the file is closed, renamed to `path` + ".old"
// (replacing an older one) and opened again. An error only when the first
// open fails. After a rotation the second open is not checked: the result
// may then be null, and a logger given a null file drops its lines.
Result<std::FILE*> openLogFile(const std::string& path,
                               std::uintmax_t rotateAbove = kLogRotateThreshold);

// Opens logFile() as above and makes it the logger's destination. When the
// file cannot be opened, prints "Error opening log file: <error>" on standard
// output and ends the process with status 1.
void logInit(std::uintmax_t rotateAbove = kLogRotateThreshold);

}  // namespace tolm::app
