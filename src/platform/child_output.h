// The text a console program (PowerShell) writes into a pipe, as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tolm::platform {

// What a console child started by runProcess wrote, as UTF-8 text.
//
// Windows: a child started without a window (CREATE_NO_WINDOW) gets a new
// console of its own, whose code page is the system's OEM code page (437 on
// US English systems, 850 on German and French ones), and Windows PowerShell
// 5.1 writes redirected output in that code page, without a byte-order mark.
// A child that writes UTF-8 (a console set to 65001, PowerShell 7) is read
// right too: output that is valid UTF-8 as a whole is kept as it is (without
// a leading byte-order mark); any other output is decoded from the OEM code
// page (GetOEMCP). POSIX has no OEM code page: output that is not valid
// UTF-8 is decoded from code page 850.
//
// Characters the child's code page lacks were already written as "?" by the
// child; they cannot be recovered here. The result is always valid UTF-8.
std::string consoleOutputToUtf8(std::string_view bytes);

// The portable parts of that reading, for both implementations and tests.

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// `bytes` read as code page 850 (ASCII below 0x80), as UTF-8.
std::string decodeCodePage850(std::string_view bytes);

// `bytes` without a leading UTF-8 byte-order mark when it is valid UTF-8,
// otherwise `decode(bytes)`.
template <typename Decode>
std::string utf8OrDecoded(std::string_view bytes, Decode decode) {
    if (!isValidUtf8(bytes)) return decode(bytes);
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return std::string(bytes);
}

}  // namespace tolm::platform
