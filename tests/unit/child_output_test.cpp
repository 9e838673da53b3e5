#include "platform/child_output.h"

#include <iconv.h>

#include <string>

#include <gtest/gtest.h>

namespace tolm::platform {
namespace {

// What a console child wrote, read the POSIX way: valid UTF-8 as it is, any
// other output as code page 850 (the stand-in for Windows' OEM code page).
TEST(ChildOutputTest, KeepsUtf8AndDecodesConsoleCodePageText) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII", "Running\r\n", "Running\r\n"},
        {"UTF-8 kept", "B\xC3\xBCro-Server\r\n", "B\xC3\xBCro-Server\r\n"},
        {"UTF-8 byte-order mark dropped", "\xEF\xBB\xBFRunning\r\n", "Running\r\n"},
        {"code page 850 list", "B\x81ro-Server\r\nWeb01\r\n", "B\xC3\xBCro-Server\r\nWeb01\r\n"},
        {"code page 850 letters",
         "Stra\xE1"
         "e \x8E\x99\x9A \x84\x94\x81 \x90",
         "Stra\xC3\x9F"
         "e \xC3\x84\xC3\x96\xC3\x9C \xC3\xA4\xC3\xB6\xC3\xBC \xC3\x89"},
        {"code page 850, not 437", "\x9B\x9D\xD5", "\xC3\xB8\xC3\x98\xC4\xB1"},
        {"box drawing", "\xC9\xCD\xBB", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"},
        // One stray byte makes the whole output code-page text: a child
        // writes in one encoding only.
        {"mixed", "\xC3\xBC \x81", "\xE2\x94\x9C\xE2\x95\x9D \xC3\xBC"},
        {"cut UTF-8 sequence", "ab\xC3", "ab\xE2\x94\x9C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = consoleOutputToUtf8(c.bytes);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(isValidUtf8(text));
    }
}

TEST(ChildOutputTest, TellsWellFormedUtf8) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xBC", true},              // U+00FC
        {"\xE2\x82\xAC", true},          // U+20AC
        {"\xF0\x9F\x98\x80", true},      // U+1F600
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\x81", false},                 // a continuation byte alone
        {"\xC0\xAF", false},             // overlong "/"
        {"\xE0\x80\xAF", false},         // overlong, three bytes
        {"\xED\xA0\x80", false},         // a surrogate
        {"\xF4\x90\x80\x80", false},     // beyond U+10FFFF
        {"\xC3", false},                 // cut short
        {"\xE2\x82", false},             // cut short
        {"\xC3\x28", false},             // no continuation
        {std::string("a\0b", 3), true},  // NUL is ASCII
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// Every byte of the upper half, against the system's own converter.
TEST(ChildOutputTest, CodePage850AgreesWithTheSystemConverter) {
    iconv_t cd = ::iconv_open("UTF-8", "IBM850");
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM850 converter on this system";
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in[1] = {static_cast<char>(b)};
        char out[8];
        char* from = in;
        size_t fromLeft = 1;
        char* to = out;
        size_t toLeft = sizeof out;
        ASSERT_NE(::iconv(cd, &from, &fromLeft, &to, &toLeft), static_cast<size_t>(-1)) << b;
        EXPECT_EQ(decodeCodePage850(std::string(1, in[0])),
                  std::string(out, static_cast<size_t>(to - out)))
            << "byte 0x" << std::hex << b;
    }
    ::iconv_close(cd);
}

}  // namespace
}  // namespace tolm::platform
