// Turning errno values into Error values (POSIX builds only).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolm::platform {

// The system's text for errno value `code` (strerror, thread-safe form).
std::string posixErrorText(int code);

// An Error reading "<what>: <text of code>". `what` names the operation and
// its object, for example "cannot open /var/x".
Error posixError(std::string_view what, int code);

}  // namespace tolm::platform
