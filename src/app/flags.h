// The command-line flag parser and the values it reads. The program's flags
// are those of its command table (app/commands.h).
//
// A flag is written with one or two leading dashes. A text flag takes its
// value after "=" or as the next argument (whatever that argument looks
// like); a switch takes no separate value but accepts "=" with a truth value
// (1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False). Parsing stops at
// the first argument that is not a flag (a lone "-" is not one) and after a
// lone "--", which is consumed; the arguments after that point are ignored.
// A flag given twice keeps its last value.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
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

    // The registered flags, in registration order.
    std::vector<FlagDef> definitions() const;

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

// The values of the flags a command line gave: a text flag with a value that
// is not empty, a switch that is on ("true"). A flag given with an empty value
// or switched off is absent, as one not given at all.
class Options {
  public:
    Options() = default;
    Options(std::initializer_list<std::pair<const std::string, std::string>> values)
        : values_(values) {}

    // The value of a text flag ("" when absent).
    std::string text(std::string_view name) const;
    // Whether a switch is on.
    bool on(std::string_view name) const;
    // Whether the flag counts as present: a text flag with a value, a switch
    // that is on.
    bool has(std::string_view name) const;

    // Records the value of a text flag, or "true" for a switch that is on; an
    // empty value leaves the flag absent.
    void set(const std::string& name, std::string value);

    bool operator==(const Options&) const = default;

  private:
    std::map<std::string, std::string, std::less<>> values_;
};

struct Command;

// The program's flag set: every flag of the command table (or of `table`),
// in the order of the flag list.
FlagSet programFlags();
FlagSet programFlags(std::span<const Command> table);

struct CommandLine {
    ParseResult result;
    Options options;
    std::string flagList;  // for the messages of a rejected command line
};

// Parses the arguments after the program name, with the flags of the
// command table (or of `table`).
CommandLine parseCommandLine(const std::vector<std::string>& args);
CommandLine parseCommandLine(const std::vector<std::string>& args, std::span<const Command> table);

}  // namespace tolm::app
