// The system's time stamp forms, all in local time.
#pragma once

#include <chrono>
#include <string>

namespace tolm {

using SystemTime = std::chrono::system_clock::time_point;
using Clock = SystemTime (*)();  // injectable "now"

// "YYYY-MM-DD HH:MM:SS", used in messages and in last_backup.
std::string formatStamp(SystemTime t);
// "YYYY/MM/DD HH:MM:SS", the log line prefix.
std::string formatLogStamp(SystemTime t);
// "YYYYMMDD_HHMMSS", export folder names.
std::string formatFolderStamp(SystemTime t);

}  // namespace tolm
