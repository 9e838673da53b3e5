#include "base/text.h"

#include <limits>

namespace tolm {
namespace {
bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string trimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string toLowerFull(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
            out += 'i';  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
            ++i;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(s[i + 2]) == 0xAA) {
            out += 'k';  // U+212A KELVIN SIGN
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    // Accumulate as a negative number so INT64_MIN fits.
    int64_t v = 0;
    const int64_t minV = std::numeric_limits<int64_t>::min();
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        if (v < (minV + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!neg) {
        if (v == minV) return std::nullopt;
        v = -v;
    }
    return v;
}

std::string firstWord(std::string_view line) {
    size_t b = 0;
    while (b < line.size() && isSpace(static_cast<unsigned char>(line[b]))) ++b;
    size_t e = b;
    while (e < line.size() && !isSpace(static_cast<unsigned char>(line[e]))) ++e;
    return std::string(line.substr(b, e - b));
}

std::filesystem::path u8path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string pathString(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string cleanFolderName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace tolm
