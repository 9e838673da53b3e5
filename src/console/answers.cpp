#include "console/answers.h"

#include "base/text.h"

namespace tolm {

Answer readAnswer(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) return Answer{"", true};
    return Answer{firstWord(line), false};
}

Answer ask(std::istream& in, std::ostream& out, std::string_view prompt) {
    out << prompt << std::flush;
    return readAnswer(in);
}

std::optional<long long> answerNumber(const Answer& a) {
    auto v = parseInt64(a.word);
    if (!v) return std::nullopt;
    return static_cast<long long>(*v);
}

bool isYes(const Answer& a) {
    return a.word == "Y" || a.word == "y";
}

std::string upperAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return r;
}

}  // namespace tolm
