// The command-line flag parser and the program's flags: the eleven
// operations and the settings after them.
//
// A flag is written with one or two leading dashes. A text flag takes its
// value after "=" or as the next argument (whatever that argument looks
// like); a switch takes no separate value but accepts "=" with a truth value
// (1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False). Parsing stops at
// the first argument that is not a flag (a lone "-" is not one) and after a
// lone "--", which is consumed; the arguments after that point are ignored.
// A flag given twice keeps its last value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolm::app {

enum class FlagKind { Text, Switch };

struct FlagDef {
    std::string name;  // without dashes
    FlagKind kind;
    std::string help;
};

struct ParseResult {
    enum class Kind {
        Ok,         // every flag read; values are set
        HelpAsked,  // -h: the caller shows the flag list and ends with status 0
        Error,      // `error` says what is wrong; the caller ends with status 2
    };
    Kind kind = Kind::Ok;
    std::string error;
    std::vector<std::string> rest;  // the arguments after the last flag read
};

// A set of registered flags and, after parse, their values. Not thread-safe;
// used once, by the process entry.
class FlagSet {
  public:
    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    void addText(std::string name, std::string help);
    void addSwitch(std::string name, std::string help);

    ParseResult parse(const std::vector<std::string>& args);

    // The value of a text flag ("" when not given).
    std::string text(std::string_view name) const;
    // The value of a switch (false when not given).
    bool on(std::string_view name) const;

    // "Usage of <program>:" and every flag, in registration order, with its
    // help string; ends with a line end.
    std::string flagList() const;

  private:
    struct Entry {
        FlagDef def;
        std::string value;
        bool set = false;
    };
    Entry* find(std::string_view name);
    const Entry* find(std::string_view name) const;

    std::string program_;
    std::vector<Entry> entries_;
};

// Reads a switch's "=value": nullopt when it is not one of the truth values.
std::optional<bool> parseTruth(std::string_view text);

// The values of the program's flags. A text flag counts as present only when
// its value is not empty.
struct Options {
    std::string start;  // -start <jobID>
    bool lb = false;
    bool lvm = false;
    std::string add;  // -add <vm>
    std::string rm;   // -rm <jobID>
    bool helph = false;
    bool ver = false;
    std::string sFlag;  // -s <command>
    std::string edit;   // -edit <jobID>
    bool test = false;
    bool bf = false;
    // Settings beyond the eleven operations above.
    std::string keep;     // -keep <N>
    std::string job;      // -job <jobID>: the job -keep or -mode applies to
    std::string mode;     // -mode <offline|live|saved>
    std::string catchup;  // -catchup <on|off>

    bool operator==(const Options&) const = default;
};

// The program's flag set, with the eleven operations' flags registered in
// their order and the settings' flags after them.
FlagSet programFlags();

struct CommandLine {
    ParseResult result;
    Options options;
    std::string flagList;  // for the messages of a rejected command line
};

// Parses the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

}  // namespace tolm::app
