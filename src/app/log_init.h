// Opening the log file and pointing the process-wide logger at it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "util/log.h"

namespace tolm::app {

// A log file strictly larger than this is moved to "<log>.old", when it is
// opened and, in a running process, as soon as a line makes it larger.
inline constexpr std::uintmax_t kLogRotateThreshold = 10485760;

// Rotates the closed log file at `path`: renames it to `path` + ".old"
// (replacing an older one) and opens a new, empty `path` for appending. When
// the rename fails (on Windows, while another process has the file open), the
// same file is opened again and the result says it was not rotated. When the
// new file cannot be opened after the rename, the moved file is opened
// instead, so that lines are not lost. `file` is null only when neither
// opens.
ReopenedLog rotateLogFile(const std::string& path);

// Creates the log file's folder (with its parents), opens the file for
// appending (created when missing) and, when it is larger than `rotateAbove`
// bytes, closes and rotates it as rotateLogFile does. An error only when the
// first open fails; after a rotation the file may be null (see above).
Result<ReopenedLog> openLogFile(const std::string& path,
                                std::uintmax_t rotateAbove = kLogRotateThreshold);

// Opens `path` as above and makes it the logger's destination, rotating it
// again whenever this process has written it past `rotateAbove` bytes. The
// error of openLogFile when the file cannot be opened.
Status useLogFile(const std::string& path, std::uintmax_t rotateAbove = kLogRotateThreshold);

// useLogFile(logFile()). When the file cannot be opened, prints "Error
// opening log file: <error>" on standard output and ends the process with
// status 1.
void logInit(std::uintmax_t rotateAbove = kLogRotateThreshold);

}  // namespace tolm::app
