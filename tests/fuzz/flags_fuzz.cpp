// The command line: any arguments, mostly made of the program's own flags
// in every spelling.
//
// Properties:
//  - parsing is total: it ends in Ok, HelpAsked or Error, and an error says
//    what is wrong;
//  - the arguments left over are a tail of the input, and they start at a
//    non-flag argument or right after a "--";
//  - the values read are what the flags mean: writing them back as a command
//    line (every flag spelled out, in a shuffled order and spelling) reads to
//    the same values, and that command line placed after any other that
//    reads fully overrides it (a flag given twice keeps its last value).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/flags.h"
#include "fuzz_check.h"

namespace tolm::fuzz {
namespace {

using app::CommandLine;
using app::Options;
using app::ParseResult;

// The program's flags, in the order of its flag list.
const std::vector<app::FlagDef>& flags() {
    static const std::vector<app::FlagDef> defs = app::programFlags().definitions();
    return defs;
}

std::string consumeArg(FuzzedDataProvider& in) {
    static constexpr const char* kPieces[] = {
        "-",       "--", "=",     "start", "lb", "lvm",  "add",  "rm",    "help",
        "version", "s",  "edit",  "test",  "bf", "h",    "true", "false", "0",
        "1",       "T",  "FALSE", "x",     " ",  "keep", "job",  "mode",  "catchup"};
    std::string out;
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < n; ++i) {
        if (in.ConsumeIntegralInRange(0, 3) != 0)
            out += kPieces[in.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
        else
            out += in.ConsumeRandomLengthString(5);
    }
    return out;
}

std::vector<std::string> consumeArgs(FuzzedDataProvider& in) {
    std::vector<std::string> args;
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 10);
    for (size_t i = 0; i < n; ++i) args.push_back(consumeArg(in));
    return args;
}

// Every flag spelled out with its value, in an order and spelling chosen by
// the input.
std::vector<std::string> spellOut(const Options& o, FuzzedDataProvider& in) {
    std::vector<size_t> order;
    for (size_t i = 0; i < flags().size(); ++i) order.push_back(i);
    for (size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[in.ConsumeIntegralInRange<size_t>(0, i - 1)]);
    std::vector<std::string> args;
    for (size_t i : order) {
        const app::FlagDef& f = flags()[i];
        const std::string dash = in.ConsumeBool() ? "--" : "-";
        if (f.kind == app::FlagKind::Text) {
            const std::string v = o.text(f.name);
            if (in.ConsumeBool()) {
                args.push_back(dash + f.name + "=" + v);
            } else {
                args.push_back(dash + f.name);
                args.push_back(v);  // a separate value may look like anything
            }
        } else if (o.on(f.name)) {
            args.push_back(in.ConsumeBool() ? dash + f.name : dash + f.name + "=true");
        } else {
            args.push_back(dash + f.name + (in.ConsumeBool() ? "=false" : "=0"));
        }
    }
    return args;
}

std::string show(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += fmt::format(" {:?}", a);
    return out;
}

}  // namespace
}  // namespace tolm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolm;
    using namespace tolm::fuzz;
    FuzzedDataProvider in(data, size);
    const std::vector<std::string> args = consumeArgs(in);
    const CommandLine cl = app::parseCommandLine(args);
    FUZZ_CHECK(!cl.flagList.empty(), "args{}", show(args));

    switch (cl.result.kind) {
        case ParseResult::Kind::Error:
            FUZZ_CHECK(!cl.result.error.empty(), "args{}", show(args));
            return 0;
        case ParseResult::Kind::HelpAsked:
            return 0;
        case ParseResult::Kind::Ok:
            break;
    }

    const auto& rest = cl.result.rest;
    FUZZ_CHECK(rest.size() <= args.size(), "args{}", show(args));
    const size_t used = args.size() - rest.size();
    FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.begin() + static_cast<long>(used)),
               "rest is not a tail: args{}, rest{}", show(args), show(rest));
    if (!rest.empty()) {
        const std::string& first = rest.front();
        const bool nonFlag = first.size() < 2 || first[0] != '-';
        const bool afterEnd = used > 0 && args[used - 1] == "--";
        FUZZ_CHECK(nonFlag || afterEnd, "parsing stopped early: args{}, rest{}", show(args),
                   show(rest));
    }

    // Options read back from their own spelling, alone and after the input.
    const Options& o = cl.options;
    const std::vector<std::string> spelled = spellOut(o, in);
    const CommandLine again = app::parseCommandLine(spelled);
    FUZZ_CHECK(again.result.kind == ParseResult::Kind::Ok && again.result.rest.empty() &&
                   again.options == o,
               "args{} read back differently from{}", show(args), show(spelled));
    // A command line that read to its end without a closing "--" (which
    // would end the flags) is followed by more flags.
    if (rest.empty() && (args.empty() || args.back() != "--")) {
        const Options other = app::parseCommandLine(consumeArgs(in)).options;
        std::vector<std::string> both = args;
        const std::vector<std::string> otherSpelled = spellOut(other, in);
        both.insert(both.end(), otherSpelled.begin(), otherSpelled.end());
        const CommandLine last = app::parseCommandLine(both);
        FUZZ_CHECK(last.result.kind == ParseResult::Kind::Ok && last.options == other,
                   "the later flags do not win: args{}", show(both));
    }
    return 0;
}
