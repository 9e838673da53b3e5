// Turning Windows error codes (GetLastError) into Error values. Callable only
// from the Windows implementation files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolm::platform {

// The system's message for `code` (FormatMessageW, as UTF-8) without its
// trailing line end and full stop, so it reads well after "<what>: ";
// "error <code>" when the system has no text for it.
std::string windowsErrorText(unsigned long code);

// An Error reading "<what>: <text of code>".
Error windowsError(std::string_view what, unsigned long code);

}  // namespace tolm::platform
