#include "platform/crlf_input.h"

#include <istream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolm::platform {
namespace {

// Everything read from a buffer fed `chunks` one after another.
std::string readAll(std::vector<std::string> chunks) {
    size_t next = 0;
    CrLfDroppingBuf buf([chunks, next](std::string& chunk) mutable {
        if (next == chunks.size()) return false;
        chunk = chunks[next++];
        return true;
    });
    std::istream in(&buf);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CrLfInputTest, DropsOnlyTheCarriageReturnBeforeALineFeed) {
    struct Case {
        std::vector<std::string> chunks;
        std::string read;
    };
    const std::vector<Case> cases = {
        {{"1\r\n2\r\n"}, "1\n2\n"},
        {{"a\r", "\nb"}, "a\nb"},      // pair split between chunks
        {{"a\r", "", "\n"}, "a\n"},    // empty chunk between
        {{"a\rb\r\r\n"}, "a\rb\r\n"},  // lone and doubled carriage returns stay
        {{"end\r"}, "end\r"},          // one at the very end stays
        {{"\r", "\r", "x"}, "\r\rx"},
        {{"Grüße\r\n", "✓\n"}, "Grüße\n✓\n"},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(readAll(c.chunks), c.read);
}

TEST(CrLfInputTest, GetlineSeesWindowsLinesWithoutCarriageReturns) {
    CrLfDroppingBuf buf([done = false](std::string& chunk) mutable {
        if (done) return false;
        chunk = "Y\r\n 3 extra\r\n";
        done = true;
        return true;
    });
    std::istream in(&buf);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "Y");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, " 3 extra");
    EXPECT_FALSE(std::getline(in, line));
}

}  // namespace
}  // namespace tolm::platform
