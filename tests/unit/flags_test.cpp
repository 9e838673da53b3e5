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

// The cases assign whole std::string values rather than literals: g++ 12
// optimizing at -O2 and above reports a false -Wrestrict inside
// std::string's assignment from a literal when it is inlined here.
Options with(void (*set)(Options&)) {
    Options o;
    set(o);
    return o;
}

}  // namespace

TEST(Flags, ParsesCommandLines) {
    const Case cases[] = {
        {{}, Kind::Ok, {}},
        {{"-lb"}, Kind::Ok, with([](Options& o) { o.lb = true; })},
        {{"--lb"}, Kind::Ok, with([](Options& o) { o.lb = true; })},
        {{"-start=3"}, Kind::Ok, with([](Options& o) { o.start = std::string("3"); })},
        {{"--start", "3"}, Kind::Ok, with([](Options& o) { o.start = std::string("3"); })},
        // A text flag takes the next argument whatever it looks like.
        {{"-add", "-lb"}, Kind::Ok, with([](Options& o) { o.add = std::string("-lb"); })},
        {{"-add=a=b c"}, Kind::Ok, with([](Options& o) { o.add = std::string("a=b c"); })},
        {{"-start="}, Kind::Ok, {}},
        {{"-start", ""}, Kind::Ok, {}},
        {{"-start", "1", "-start", "2"}, Kind::Ok, with([](Options& o) {
             o.start = std::string("2");
         })},
        {{"-s", "status", "-lb"}, Kind::Ok, with([](Options& o) {
             o.sFlag = std::string("status");
             o.lb = true;
         })},
        {{"-lb", "-start", "3"}, Kind::Ok, with([](Options& o) {
             o.lb = true;
             o.start = std::string("3");
         })},
        {{"-help"}, Kind::Ok, with([](Options& o) { o.helph = true; })},
        {{"--version"}, Kind::Ok, with([](Options& o) { o.ver = true; })},
        {{"-edit", "1", "-rm=2", "-test", "-bf", "-lvm"}, Kind::Ok, with([](Options& o) {
             o.edit = std::string("1");
             o.rm = std::string("2");
             o.test = o.bf = o.lvm = true;
         })},
        {{"-keep", "3", "-job=2", "-mode", "live", "-catchup", "on"},
         Kind::Ok,
         with([](Options& o) {
             o.keep = std::string("3");
             o.job = std::string("2");
             o.mode = std::string("live");
             o.catchup = std::string("on");
         })},
        // Parsing stops at the first non-flag; a lone "-" is one, "--" is consumed.
        {{"VM1", "-lb"}, Kind::Ok, {}},
        {{"-", "-lb"}, Kind::Ok, {}},
        {{"--", "-lb"}, Kind::Ok, {}},
        {{"-lvm", "VM1", "-x"}, Kind::Ok, with([](Options& o) { o.lvm = true; })},
        {{"-lvm", "--", "-x"}, Kind::Ok, with([](Options& o) { o.lvm = true; })},
        // Switches take the truth values after "=".
        {{"-lb=true"}, Kind::Ok, with([](Options& o) { o.lb = true; })},
        {{"-lb=TRUE"}, Kind::Ok, with([](Options& o) { o.lb = true; })},
        {{"-lb=True"}, Kind::Ok, with([](Options& o) { o.lb = true; })},
        {{"-lb=t"}, Kind::Ok, with([](Options& o) { o.lb = true; })},
        {{"-lb=T"}, Kind::Ok, with([](Options& o) { o.lb = true; })},
        {{"-lb=1"}, Kind::Ok, with([](Options& o) { o.lb = true; })},
        {{"-lb", "-lb=false"}, Kind::Ok, {}},
        {{"-lb=FALSE"}, Kind::Ok, {}},
        {{"-lb=False"}, Kind::Ok, {}},
        {{"-lb=f"}, Kind::Ok, {}},
        {{"-lb=F"}, Kind::Ok, {}},
        {{"-lb=0"}, Kind::Ok, {}},
        // A switch does not take the next argument as its value.
        {{"-lb", "false"}, Kind::Ok, with([](Options& o) { o.lb = true; })},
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
        {"-mode", "Backup mode of the job given with -job: offline, live or saved"},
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
