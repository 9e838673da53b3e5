// Where the running program is.
#pragma once

#include <string>

#include "base/error.h"

namespace tolm::platform {

// The full path of the running executable, as UTF-8.
Result<std::string> executablePath();

// The current working directory, as UTF-8.
Result<std::string> currentDirectory();

}  // namespace tolm::platform
