#include "app/flags.h"

#include <fmt/format.h>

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

FlagSet programFlags() {
    FlagSet f("tolm");
    f.addText("start", "Start backup for VM");
    f.addSwitch("lb", "List backup jobs");
    f.addSwitch("lvm", "List VMs on host");
    f.addText("add", "Add VM to backup");
    f.addText("rm", "Remove VM from backup");
    f.addSwitch("help", "Show help");
    f.addSwitch("version", "Show version");
    f.addText("s", "Service command: install, uninstall, start, stop");
    f.addText("edit", "Edit a backup job by specifying its JobID");
    f.addSwitch("test", "Test timer functionality with short intervals");
    f.addSwitch("bf", "Interactive backup folder browser");
    f.addText("keep", "Complete backups to keep per VM (0 = all); with -job, for that job only");
    f.addText("job", "The JobID that -keep or -mode applies to");
    f.addText("mode", "Backup mode of the job given with -job: offline, live or saved");
    f.addText("catchup", "Run backups missed while the service was down: on or off");
    return f;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    FlagSet f = programFlags();
    CommandLine cl;
    cl.result = f.parse(args);
    cl.flagList = f.flagList();
    if (cl.result.kind != ParseResult::Kind::Ok) return cl;
    Options& o = cl.options;
    o.start = f.text("start");
    o.lb = f.on("lb");
    o.lvm = f.on("lvm");
    o.add = f.text("add");
    o.rm = f.text("rm");
    o.helph = f.on("help");
    o.ver = f.on("version");
    o.sFlag = f.text("s");
    o.edit = f.text("edit");
    o.test = f.on("test");
    o.bf = f.on("bf");
    o.keep = f.text("keep");
    o.job = f.text("job");
    o.mode = f.text("mode");
    o.catchup = f.text("catchup");
    return cl;
}

}  // namespace tolm::app
