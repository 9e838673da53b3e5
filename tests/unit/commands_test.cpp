#include "app/commands.h"

#include <gtest/gtest.h>

#include <set>

using namespace tolm::app;

namespace {

int noRun(Invocation&) {
    return 0;
}

FlagDef textFlag(std::string name, std::string help) {
    return {std::move(name), FlagKind::Text, std::move(help)};
}

FlagDef switchFlag(std::string name, std::string help) {
    return {std::move(name), FlagKind::Switch, std::move(help)};
}

// Two commands with options of their own, one of them shared, and a usage
// line longer than the usage text's field.
std::vector<Command> exampleTable() {
    const FlagDef dryRun = switchFlag("dry-run", "Show what would be done");
    return {
        {.flag = textFlag("verify", "Verify the last backup of a job"),
         .options = {dryRun},
         .usage = {{"-verify <jobID>", "Verify a job's last backup"}},
         .needs = kPaths | kJobs,
         .run = noRun},
        {.flag = textFlag("restore", "Restore a job's VM"),
         .options = {textFlag("from", "The backup to restore"),
                     textFlag("as", "The name of the restored VM"),
                     textFlag("to", "The folder of the restored VM"), dryRun},
         .usage = {{"-restore <jobID> -from <folder>", "Restore a job's VM from a backup"}},
         .needs = kPaths | kJobs | kPowerShell | kConsole,
         .run = noRun},
    };
}

std::string chosen(const std::vector<std::string>& args) {
    CommandLine cl = parseCommandLine(args);
    EXPECT_EQ(cl.result.kind, ParseResult::Kind::Ok);
    const Command* c = chooseCommand(cl.options);
    return c ? c->flag.name : "";
}

}  // namespace

// The first flag present in the fixed order chooses; the rest are ignored.
TEST(Commands, TheFirstPresentFlagInTheFixedOrderChooses) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"-start="}, ""},
        {{"-lb=false", "-test=0"}, ""},
        {{"-lb", "-start", "3"}, "start"},
        {{"-s", "status", "-start", "3"}, "s"},
        {{"-help", "-version"}, "help"},
        {{"-version", "-help"}, "help"},
        {{"-test", "-bf"}, "bf"},
        {{"-edit", "1", "-rm", "2"}, "rm"},
        {{"-version", "-keep", "3"}, "version"},
        {{"-job", "1", "-keep", "3"}, "keep"},
        {{"-job", "1", "-mode", "live"}, "mode"},
        {{"-job", "1", "-catchup", "on"}, "catchup"},
        {{"-job", "1"}, "job"},
    };
    for (const auto& [args, want] : cases) {
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "]";
        EXPECT_EQ(chosen(args), want) << shown;
    }
}

// A flag that several rows read is one flag: its definitions agree, and the
// parser knows every flag once.
TEST(Commands, EachFlagIsDefinedOnce) {
    std::vector<FlagDef> all;
    for (const Command& c : commands()) {
        all.push_back(c.flag);
        all.insert(all.end(), c.options.begin(), c.options.end());
        EXPECT_NE(c.run, nullptr) << c.flag.name;
        EXPECT_FALSE(c.usage.empty()) << c.flag.name;
    }
    for (const FlagDef& a : all)
        for (const FlagDef& b : all)
            if (a.name == b.name) {
                EXPECT_EQ(a.kind, b.kind) << a.name;
                EXPECT_EQ(a.help, b.help) << a.name;
            }
    std::set<std::string> names;
    for (const FlagDef& d : commandFlags()) EXPECT_TRUE(names.insert(d.name).second) << d.name;
    for (const FlagDef& d : all) EXPECT_TRUE(names.count(d.name)) << d.name;
}

// A command with options of its own: its row alone makes the parser take
// them, chooses it, and lists it in the flag list and the usage text.
TEST(Commands, ARowWithOptionsIsParsedChosenAndListed) {
    const std::vector<Command> table = exampleTable();
    CommandLine cl = parseCommandLine(
        {"-restore", "3", "-from", "D:\\b\\VM1_20250101_020000", "-as", "VM1 copy", "-dry-run"},
        table);
    ASSERT_EQ(cl.result.kind, ParseResult::Kind::Ok) << cl.result.error;
    const Command* c = chooseCommand(cl.options, table);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flag.name, "restore");
    EXPECT_EQ(cl.options.text("from"), "D:\\b\\VM1_20250101_020000");
    EXPECT_EQ(cl.options.text("as"), "VM1 copy");
    EXPECT_EQ(cl.options.text("to"), "");
    EXPECT_TRUE(cl.options.on("dry-run"));

    // An option alone chooses nothing.
    cl = parseCommandLine({"-from", "x", "-dry-run"}, table);
    ASSERT_EQ(cl.result.kind, ParseResult::Kind::Ok) << cl.result.error;
    EXPECT_EQ(chooseCommand(cl.options, table), nullptr);
    // The main table has -restore with these options as a row of its own.
    CommandLine real = parseCommandLine({"-restore", "3", "-as", "VM1 copy", "-dry-run"});
    ASSERT_EQ(real.result.kind, ParseResult::Kind::Ok) << real.result.error;
    ASSERT_NE(chooseCommand(real.options), nullptr);
    EXPECT_EQ(chooseCommand(real.options)->flag.name, "restore");

    EXPECT_EQ(cl.flagList,
              "Usage of tolm:\n"
              "  -verify string\n"
              "        Verify the last backup of a job\n"
              "  -dry-run\n"
              "        Show what would be done\n"
              "  -restore string\n"
              "        Restore a job's VM\n"
              "  -from string\n"
              "        The backup to restore\n"
              "  -as string\n"
              "        The name of the restored VM\n"
              "  -to string\n"
              "        The folder of the restored VM\n");
    EXPECT_EQ(commandUsage(table),
              "Usage: tolm [options]\n"
              "Options:\n"
              "  -verify <jobID>      Verify a job's last backup\n"
              "  -restore <jobID> -from <folder> Restore a job's VM from a backup\n");
}
