/*
 * Keeps output that is valid UTF-8 and decodes the rest as code page 850.
 */
#include "platform/child_output.h"

namespace tolm::platform {

std::string consoleOutputToUtf8(std::string_view bytes) {
    return utf8OrDecoded(bytes, decodeCodePage850);
}

}  // namespace tolm::platform
