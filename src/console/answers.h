// Reading the user's answers at the console.
//
// Every answer is one line of input of which only the first blank-separated
// word counts; an empty line is an empty answer. The end of input reads as an
// empty answer too, and is reported, so that a dialogue which would ask the
// same question again ends instead of looping on a closed input.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tolm {

struct Answer {
    std::string word;         // first blank-separated word of the line, "" for none
    bool endOfInput = false;  // no line could be read: the input has ended
};

// Reads the next line of `in`.
Answer readAnswer(std::istream& in);

// Prints `prompt` without a line end, flushes it, and reads the answer.
Answer ask(std::istream& in, std::ostream& out, std::string_view prompt);

// The answer read as a decimal whole number with an optional sign; nullopt
// when it is not one.
std::optional<long long> answerNumber(const Answer& a);

// Exactly "Y" or "y".
bool isYes(const Answer& a);

// ASCII upper case, for the letter answers of the folder dialogues.
std::string upperAscii(std::string_view s);

}  // namespace tolm
