// The program's command table: one row per command, with its flag, the
// flags it reads besides, its lines of the usage text, what it needs before
// it runs and its handler.
//
// The rows stand in the order in which the flags are tried: the first
// command whose flag is present runs, and every later one is ignored. The
// -h flag list and the usage text keep an order of their own (commands.cpp);
// a command that order does not name is listed after the others, in the
// table's order. Adding a command is adding its row and its handler.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"
#include "base/events.h"
#include "console/console_context.h"

namespace tolm::app {

// What a command needs before its handler runs, done in the order listed.
enum Need : unsigned {
    kNeedsNothing = 0,
    kPaths = 1u << 0,       // the paths, set up quietly
    kPathsShown = 1u << 1,  // the paths set up again, with their four log lines
    kJobs = 1u << 2,        // the log opened and the jobs file loaded
    kPowerShell = 1u << 3,  // the PowerShell check; ends the process with status 1
    kConsole = 1u << 4,     // the console dialogue context (Invocation::console)
    kEvents = 1u << 5,      // the system log opened for the command's events (Invocation::events)
};

// One line of the usage text: the command as typed and what it does.
struct UsageLine {
    std::string_view syntax;  // "-keep <N> -job <id>"
    std::string_view text;    // "Keep N complete backups of this job's VM (e.g., ...)"
};

// What a handler is given.
struct Invocation {
    const Options& flags;         // every flag of the command line
    const std::string& value;     // the value of the command's own flag ("true" for a switch)
    ConsoleContext* console;      // set when the command needs kConsole
    EventSink* events = nullptr;  // set when the command needs kEvents and the log opened
};

struct Command {
    FlagDef flag;                    // selects the command when present
    std::vector<FlagDef> options;    // the other flags it reads (registered once by name)
    std::vector<UsageLine> usage;    // its lines of the usage text
    unsigned needs = kNeedsNothing;  // Need bits
    // Looks at the command line after the quiet paths and before anything
    // else it needs; a status ends the process with it (its message
    // written). Null: nothing to check.
    std::optional<int> (*check)(const Options& flags) = nullptr;
    // Runs the command; gives the process's exit status.
    int (*run)(Invocation& in) = nullptr;
};

// The table, in the order the flags are tried.
std::span<const Command> commands();

// The first command of `table` whose flag `flags` holds; null when none.
const Command* chooseCommand(const Options& flags, std::span<const Command> table = commands());

// Every flag of `table`, each once (the first definition of a name), in the
// order of the -h flag list.
std::vector<FlagDef> commandFlags(std::span<const Command> table = commands());

// The usage text: two heading lines, then the usage lines of `table`, each
// ending with a line end.
std::string commandUsage(std::span<const Command> table = commands());

// The usage text line of one command: two spaces, the syntax in a field of
// 21 characters (at least one space after it), the text and a line end.
std::string usageLine(const UsageLine& line);

}  // namespace tolm::app
