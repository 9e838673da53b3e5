#include "app/flags.h"

#include <gtest/gtest.h>

using namespace tolm::app;
using Kind = ParseResult::Kind;

namespace {

struct Case {
    std::vector<std::string> args;
    Kind kind;
    Options want;  // compared only when kind is Ok
};

}  // namespace

TEST(Flags, ParsesCommandLines) {
    const Case cases[] = {
        {{}, Kind::Ok, {}},
        {{"-lb"}, Kind::Ok, {{"lb", "true"}}},
        {{"--lb"}, Kind::Ok, {{"lb", "true"}}},
        {{"-start=3"}, Kind::Ok, {{"start", "3"}}},
        {{"--start", "3"}, Kind::Ok, {{"start", "3"}}},
        // A text flag takes the next argument whatever it looks like.
        {{"-add", "-lb"}, Kind::Ok, {{"add", "-lb"}}},
        {{"-add=a=b c"}, Kind::Ok, {{"add", "a=b c"}}},
        {{"-add", "false"}, Kind::Ok, {{"add", "false"}}},
        {{"-start="}, Kind::Ok, {}},
        {{"-start", ""}, Kind::Ok, {}},
        {{"-start", "1", "-start", "2"}, Kind::Ok, {{"start", "2"}}},
        {{"-s", "status", "-lb"}, Kind::Ok, {{"s", "status"}, {"lb", "true"}}},
        {{"-lb", "-start", "3"}, Kind::Ok, {{"lb", "true"}, {"start", "3"}}},
        {{"-help"}, Kind::Ok, {{"help", "true"}}},
        {{"--version"}, Kind::Ok, {{"version", "true"}}},
        {{"-edit", "1", "-rm=2", "-test", "-bf", "-lvm"},
         Kind::Ok,
         {{"edit", "1"}, {"rm", "2"}, {"test", "true"}, {"bf", "true"}, {"lvm", "true"}}},
        {{"-keep", "3", "-job=2", "-mode", "live", "-catchup", "on"},
         Kind::Ok,
         {{"keep", "3"}, {"job", "2"}, {"mode", "live"}, {"catchup", "on"}}},
        // Parsing stops at the first non-flag; a lone "-" is one, "--" is consumed.
        {{"VM1", "-lb"}, Kind::Ok, {}},
        {{"-", "-lb"}, Kind::Ok, {}},
        {{"--", "-lb"}, Kind::Ok, {}},
        {{"-lvm", "VM1", "-x"}, Kind::Ok, {{"lvm", "true"}}},
        {{"-lvm", "--", "-x"}, Kind::Ok, {{"lvm", "true"}}},
        // Switches take the truth values after "=".
        {{"-lb=true"}, Kind::Ok, {{"lb", "true"}}},
        {{"-lb=TRUE"}, Kind::Ok, {{"lb", "true"}}},
        {{"-lb=True"}, Kind::Ok, {{"lb", "true"}}},
        {{"-lb=t"}, Kind::Ok, {{"lb", "true"}}},
        {{"-lb=T"}, Kind::Ok, {{"lb", "true"}}},
        {{"-lb=1"}, Kind::Ok, {{"lb", "true"}}},
        {{"-lb", "-lb=false"}, Kind::Ok, {}},
        {{"-lb=FALSE"}, Kind::Ok, {}},
        {{"-lb=False"}, Kind::Ok, {}},
        {{"-lb=f"}, Kind::Ok, {}},
        {{"-lb=F"}, Kind::Ok, {}},
        {{"-lb=0"}, Kind::Ok, {}},
        // A switch does not take the next argument as its value.
        {{"-lb", "false"}, Kind::Ok, {{"lb", "true"}}},
        // Rejected command lines.
        {{"-lb=yes"}, Kind::Error, {}},
        {{"-lb=tRUE"}, Kind::Error, {}},
        {{"-lb="}, Kind::Error, {}},
        {{"-x"}, Kind::Error, {}},
        {{"-lb", "-x"}, Kind::Error, {}},
        {{"-Lb"}, Kind::Error, {}},
        {{"-start"}, Kind::Error, {}},
        {{"-lb", "--add"}, Kind::Error, {}},
        {{"---lb"}, Kind::Error, {}},
        {{"-=lb"}, Kind::Error, {}},
        {{"-h"}, Kind::HelpAsked, {}},
        {{"--h"}, Kind::HelpAsked, {}},
        {{"-lb", "-h", "-x"}, Kind::HelpAsked, {}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        CommandLine cl = parseCommandLine(c.args);
        EXPECT_EQ(cl.result.kind, c.kind) << shown;
        if (c.kind == Kind::Ok) {
            EXPECT_EQ(cl.options, c.want) << shown;
        }
        if (c.kind == Kind::Error) {
            EXPECT_FALSE(cl.result.error.empty()) << shown;
        }
    }
}

TEST(Flags, ErrorNamesTheProblem) {
    EXPECT_NE(parseCommandLine({"-x"}).result.error.find("-x"), std::string::npos);
    EXPECT_NE(parseCommandLine({"-add"}).result.error.find("-add"), std::string::npos);
    EXPECT_NE(parseCommandLine({"-lb=yes"}).result.error.find("yes"), std::string::npos);
}

TEST(Flags, RestHoldsTheArgumentsAfterTheFlags) {
    EXPECT_EQ(parseCommandLine({"-lb", "VM1", "-x"}).result.rest,
              (std::vector<std::string>{"VM1", "-x"}));
    EXPECT_EQ(parseCommandLine({"--", "-x"}).result.rest, (std::vector<std::string>{"-x"}));
    EXPECT_TRUE(parseCommandLine({"-lb"}).result.rest.empty());
}

TEST(Flags, ListShowsEveryFlagInOrderWithItsHelp) {
    const std::string list = parseCommandLine({}).flagList;
    const std::pair<const char*, const char*> flags[] = {
        {"-start", "Start backup for VM"},
        {"-lb", "List backup jobs"},
        {"-lvm", "List VMs on host"},
        {"-add", "Add VM to backup"},
        {"-rm", "Remove VM from backup"},
        {"-help", "Show help"},
        {"-version", "Show version"},
        {"-s", "Service command: install, uninstall, start, stop"},
        {"-edit", "Edit a backup job by specifying its JobID"},
        {"-test", "Test timer functionality with short intervals"},
        {"-bf", "Interactive backup folder browser"},
        {"-keep", "Complete backups to keep per VM"},
        {"-job", "The JobID that -keep or -mode applies to"},
        {"-mode", "Backup mode of the job given with -job: offline, live, saved or checkpoint"},
        {"-catchup", "Run backups missed while the service was down: on or off"},
    };
    size_t pos = 0;
    for (const auto& [name, helpText] : flags) {
        size_t at = list.find(std::string("  ") + name + " ", pos);
        if (at == std::string::npos) at = list.find(std::string("  ") + name + "\n", pos);
        ASSERT_NE(at, std::string::npos) << name;
        size_t h = list.find(helpText, at);
        ASSERT_NE(h, std::string::npos) << name;
        pos = h;
    }
}
