#include "app/flags.h"

#include <fmt/format.h>

#include "app/commands.h"

namespace tolm::app {

void FlagSet::addText(std::string name, std::string help) {
    entries_.push_back({FlagDef{std::move(name), FlagKind::Text, std::move(help)}, "", false});
}

void FlagSet::addSwitch(std::string name, std::string help) {
    entries_.push_back(
        {FlagDef{std::move(name), FlagKind::Switch, std::move(help)}, "false", false});
}

FlagSet::Entry* FlagSet::find(std::string_view name) {
    for (auto& e : entries_)
        if (e.def.name == name) return &e;
    return nullptr;
}

const FlagSet::Entry* FlagSet::find(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.def.name == name) return &e;
    return nullptr;
}

std::optional<bool> parseTruth(std::string_view text) {
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
        if (text == t) return true;
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
        if (text == f) return false;
    return std::nullopt;
}

ParseResult FlagSet::parse(const std::vector<std::string>& args) {
    ParseResult out;
    size_t i = 0;
    auto fail = [&](std::string message) {
        out.kind = ParseResult::Kind::Error;
        out.error = std::move(message);
        return out;
    };
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // not a flag, or a lone "-"
        size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) {  // "--" ends the flags and is consumed
                ++i;
                break;
            }
            dashes = 2;
        }
        std::string_view body = std::string_view(arg).substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return fail(fmt::format("bad flag syntax: {}", arg));
        ++i;

        std::string_view name = body;
        std::optional<std::string_view> inlineValue;
        if (size_t eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            inlineValue = body.substr(eq + 1);
        }

        Entry* e = find(name);
        if (!e) {
            if (name == "h") {
                out.kind = ParseResult::Kind::HelpAsked;
                return out;
            }
            return fail(fmt::format("flag provided but not defined: -{}", name));
        }
        if (e->def.kind == FlagKind::Switch) {
            if (inlineValue) {
                std::optional<bool> v = parseTruth(*inlineValue);
                if (!v)
                    return fail(
                        fmt::format("invalid boolean value \"{}\" for -{}", *inlineValue, name));
                e->value = *v ? "true" : "false";
            } else {
                e->value = "true";
            }
        } else if (inlineValue) {
            e->value = std::string(*inlineValue);
        } else {
            if (i >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
            e->value = args[i++];
        }
        e->set = true;
    }
    out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return out;
}

std::string FlagSet::text(std::string_view name) const {
    const Entry* e = find(name);
    return e && e->def.kind == FlagKind::Text ? e->value : std::string();
}

bool FlagSet::on(std::string_view name) const {
    const Entry* e = find(name);
    return e && e->def.kind == FlagKind::Switch && e->value == "true";
}

std::string FlagSet::flagList() const {
    std::string out = fmt::format("Usage of {}:\n", program_);
    for (const auto& e : entries_) {
        if (e.def.kind == FlagKind::Text)
            out += fmt::format("  -{} string\n", e.def.name);
        else
            out += fmt::format("  -{}\n", e.def.name);
        out += fmt::format("        {}\n", e.def.help);
    }
    return out;
}

std::vector<FlagDef> FlagSet::definitions() const {
    std::vector<FlagDef> out;
    for (const auto& e : entries_) out.push_back(e.def);
    return out;
}

std::string Options::text(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

bool Options::on(std::string_view name) const {
    auto it = values_.find(name);
    return it != values_.end() && it->second == "true";
}

bool Options::has(std::string_view name) const {
    return values_.find(name) != values_.end();
}

void Options::set(const std::string& name, std::string value) {
    if (value.empty())
        values_.erase(name);
    else
        values_.insert_or_assign(name, std::move(value));
}

FlagSet programFlags() {
    return programFlags(commands());
}

FlagSet programFlags(std::span<const Command> table) {
    FlagSet f("tolm");
    for (const FlagDef& def : commandFlags(table)) {
        if (def.kind == FlagKind::Text)
            f.addText(def.name, def.help);
        else
            f.addSwitch(def.name, def.help);
    }
    return f;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    return parseCommandLine(args, commands());
}

CommandLine parseCommandLine(const std::vector<std::string>& args, std::span<const Command> table) {
    FlagSet f = programFlags(table);
    CommandLine cl;
    cl.result = f.parse(args);
    cl.flagList = f.flagList();
    if (cl.result.kind != ParseResult::Kind::Ok) return cl;
    for (const FlagDef& def : f.definitions())
        cl.options.set(def.name, def.kind == FlagKind::Text ? f.text(def.name)
                                                            : (f.on(def.name) ? "true" : ""));
    return cl;
}

}  // namespace tolm::app
