#include "sim_host.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim_restore.h"

namespace hvsim {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 12> kCommands = {
    "state", "shutdown", "wait", "export",           "checkpoint",        "start",
    "list",  "drive",    "save", "list_checkpoints", "export_checkpoint", "remove_checkpoint"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& words, std::string_view word) {
    for (auto w : words)
        if (w == word) return true;
    return false;
}

[[noreturn]] void bad(const std::string& what) {
    throw HostError("host.json: " + what);
}

void checkNumber(const Json& object, const char* key, const std::string& where,
                 bool integer = false) {
    if (!object.contains(key)) return;
    const Json& v = object[key];
    if (!v.is_number() || (integer && !v.is_number_integer()))
        bad(fmt::format("{}.{} must be {}", where, key, integer ? "a whole number" : "a number"));
}

void checkNonNegative(const Json& object, const char* key, const std::string& where) {
    checkNumber(object, key, where);
    if (object.contains(key) && object[key].get<double>() < 0)
        bad(fmt::format("{}.{} must not be negative", where, key));
}

void checkText(const Json& object, const char* key, const std::string& where) {
    if (object.contains(key) && !object[key].is_string())
        bad(fmt::format("{}.{} must be a string", where, key));
}

bool driveKeyMatches(std::string_view key, char letter) {
    if (key.empty() || key.size() > 2 || (key.size() == 2 && key[1] != ':')) return false;
    auto upper = [](char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    };
    return upper(key[0]) == upper(letter);
}

void validate(const Json& doc) {
    if (!doc.is_object()) bad("the top level must be an object");
    if (doc.contains("vms")) {
        const Json& vms = doc["vms"];
        if (!vms.is_array()) bad("vms must be an array");
        for (size_t i = 0; i < vms.size(); ++i) {
            const Json& vm = vms[i];
            std::string where = fmt::format("vms[{}]", i);
            if (!vm.is_object()) bad(where + " must be an object");
            if (!vm.contains("name") || !vm["name"].is_string())
                bad(where + ".name must be a string");
            checkText(vm, "state", where);
            if (vm.contains("state") && !knownState(vm["state"].get<std::string>()))
                bad(
                    fmt::format("{}.state must be a state word of Hyper-V (Running, Off, Saved, "
                                "Paused, Stopping, Starting, ..., their ...Critical forms, Other)",
                                where));
            for (const char* key :
                 {"shutdown_seconds", "start_seconds", "export_mib", "export_mib_per_second"})
                checkNonNegative(vm, key, where);
            for (const char* key :
                 {"never_off", "stop_async", "shutdown_service", "checkpoints_disabled"})
                if (vm.contains(key) && !vm[key].is_boolean())
                    bad(fmt::format("{}.{} must be true or false", where, key));
            checkText(vm, "id", where);
            if (vm.contains("checkpoints")) {
                const Json& list = vm["checkpoints"];
                if (!list.is_array()) bad(where + ".checkpoints must be an array of names");
                for (const Json& name : list)
                    if (!name.is_string())
                        bad(where + ".checkpoints must be an array of names (strings)");
            }
            checkNumber(vm, "off_at_ms", where);
            checkNumber(vm, "running_at_ms", where);
        }
    }
    if (doc.contains("failures")) {
        const Json& failures = doc["failures"];
        if (!failures.is_array()) bad("failures must be an array");
        for (size_t i = 0; i < failures.size(); ++i) {
            const Json& f = failures[i];
            std::string where = fmt::format("failures[{}]", i);
            if (!f.is_object()) bad(where + " must be an object");
            if (!f.contains("command") || !f["command"].is_string() ||
                !(oneOf(kCommands, f["command"].get<std::string>()) ||
                  isRestoreCommand(f["command"].get<std::string>())))
                bad(where +
                    ".command must be one of state, shutdown, wait, export, checkpoint, start, "
                    "list, drive, save, list_checkpoints, export_checkpoint, remove_checkpoint, " +
                    std::string(kRestoreCommandList));
            for (const char* key : {"vm", "message", "output"}) checkText(f, key, where);
            checkNumber(f, "exit", where, true);
            checkNumber(f, "times", where, true);
            if (f.contains("turns_off") && !f["turns_off"].is_boolean())
                bad(where + ".turns_off must be true or false");
        }
    }
    if (doc.contains("drives")) {
        const Json& drives = doc["drives"];
        if (!drives.is_object()) bad("drives must be an object keyed by drive letter");
        for (const auto& [key, drive] : drives.items()) {
            std::string where = fmt::format("drives.{}", key);
            bool letter = !key.empty() &&
                          ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= 'a' && key[0] <= 'z'));
            if (!letter || !driveKeyMatches(key, key[0]))
                bad(where + ": the key must be a drive letter such as \"C\"");
            if (!drive.is_object()) bad(where + " must be an object");
            checkNumber(drive, "size", where, true);
            checkNumber(drive, "free", where, true);
            checkText(drive, "label", where);
        }
    }
    if (doc.contains("hyperv_module") && !doc["hyperv_module"].is_boolean())
        bad("host.hyperv_module must be true or false");
    if (doc.contains("vmms_not_ready")) {
        const Json& n = doc["vmms_not_ready"];
        if (!n.is_object()) bad("vmms_not_ready must be an object");
        checkNumber(n, "runs", "vmms_not_ready", true);
        if (n.contains("runs") && n["runs"].get<long long>() < 0)
            bad("vmms_not_ready.runs must not be negative");
        checkNonNegative(n, "seconds", "vmms_not_ready");
        checkNumber(n, "until_ms", "vmms_not_ready");
    }
    validateRestoreMembers(doc);
    checkNonNegative(doc, "sleep_scale", "host");
    checkNonNegative(doc, "powershell_start_seconds", "host");
    // The console the simulated PowerShell writes to (sim_console.h).
    checkNumber(doc, "console_code_page", "host", true);
    if (doc.contains("console_code_page")) {
        const long long cp = doc["console_code_page"].get<long long>();
        if (cp != 65001 && cp != 850 && cp != 437)
            bad("host.console_code_page must be 65001, 850 or 437");
    }
    checkText(doc, "ui_language", "host");
    if (doc.contains("ui_language")) {
        const std::string language = doc["ui_language"].get<std::string>();
        if (language != "en" && language != "de") bad("host.ui_language must be \"en\" or \"de\"");
    }
}

std::string readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw HostError(fmt::format("cannot read {}", pathText(file)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw HostError(fmt::format("cannot read {}", pathText(file)));
    return text.str();
}

}  // namespace

fs::path u8path(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string pathText(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double numberOr(const Json& object, const char* key, double fallback) {
    auto it = object.find(key);
    return (it != object.end() && it->is_number()) ? it->get<double>() : fallback;
}

std::string textOr(const Json& object, const char* key, std::string_view fallback) {
    auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string(fallback);
}

namespace {

constexpr std::array<std::string_view, 14> kBaseStates = {"Running",    "Off",
                                                          "Stopping",   "Saved",
                                                          "Paused",     "Starting",
                                                          "Reset",      "Saving",
                                                          "Pausing",    "Resuming",
                                                          "FastSaved",  "FastSaving",
                                                          "Hibernated", "ComponentServicing"};
constexpr std::string_view kCritical = "Critical";

}  // namespace

bool knownState(std::string_view word) {
    if (word == "Other") return true;
    return oneOf(kBaseStates, baseState(word));
}

std::string_view baseState(std::string_view word) {
    if (word.size() > kCritical.size() && word.ends_with(kCritical))
        word.remove_suffix(kCritical.size());
    return word;
}

std::string withHealthOf(std::string_view base, std::string_view word) {
    std::string out(base);
    if (word != baseState(word)) out += kCritical;
    return out;
}

bool settleVM(Json& vm, std::int64_t now) {
    std::string state = textOr(vm, "state", "Off");
    std::string_view base = baseState(state);
    if (base == "Stopping" && vm.contains("off_at_ms") && now >= vm["off_at_ms"].get<double>()) {
        vm["state"] = withHealthOf("Off", state);
        vm.erase("off_at_ms");
        return true;
    }
    if (base == "Starting" && vm.contains("running_at_ms") &&
        now >= vm["running_at_ms"].get<double>()) {
        vm["state"] = withHealthOf("Running", state);
        vm.erase("running_at_ms");
        return true;
    }
    return false;
}

HostSession::HostSession(const fs::path& folder) : folder_(folder) {
    lock_ = std::make_unique<FileLock>(folder / "host.lock");
    if (!lock_->held())
        throw HostError(
            fmt::format("cannot lock {}: {}", pathText(folder / "host.lock"), lock_->error()));
    fs::path file = folder / "host.json";
    std::error_code ec;
    if (!fs::exists(file, ec))
        throw HostError(
            fmt::format("{} does not exist; write the simulated host there first", pathText(file)));
    try {
        doc_ = Json::parse(readWhole(file));
    } catch (const Json::exception& e) {
        throw HostError(fmt::format("{} is not valid JSON: {}", pathText(file), e.what()));
    }
    validate(doc_);
    if (doc_.contains("vms")) {
        std::int64_t now = nowMs();
        for (Json& vm : doc_["vms"])
            if (settleVM(vm, now)) changed_ = true;
    }
}

std::vector<Json*> HostSession::findVMs(std::string_view name) {
    std::vector<Json*> found;
    if (!doc_.contains("vms")) return found;
    for (Json& vm : doc_["vms"])
        if (sameName(vm["name"].get<std::string>(), name)) found.push_back(&vm);
    return found;
}

const Json& HostSession::vms() const {
    static const Json empty = Json::array();
    auto it = doc_.find("vms");
    return it == doc_.end() ? empty : *it;
}

const Json* HostSession::findDrive(char letter) const {
    auto it = doc_.find("drives");
    if (it == doc_.end()) return nullptr;
    for (const auto& [key, drive] : it->items())
        if (driveKeyMatches(key, letter)) return &drive;
    return nullptr;
}

ConsoleSettings HostSession::console() const {
    ConsoleSettings settings;
    settings.codePage = static_cast<int>(numberOr(doc_, "console_code_page", 65001));
    settings.language = textOr(doc_, "ui_language", "en");
    return settings;
}

double HostSession::sleepScale() const {
    return numberOr(doc_, "sleep_scale", 1.0);
}

double HostSession::powerShellStartSeconds() const {
    return numberOr(doc_, "powershell_start_seconds", 0.0);
}

std::optional<Json> HostSession::takeFailure(std::string_view command, std::string_view subject) {
    auto list = doc_.find("failures");
    if (list == doc_.end()) return std::nullopt;
    for (size_t i = 0; i < list->size(); ++i) {
        Json& f = (*list)[i];
        if (f["command"].get<std::string>() != command) continue;
        if (f.contains("times") && f["times"].get<long long>() < 1) continue;
        if (f.contains("vm") && command != "list") {
            std::string want = f["vm"].get<std::string>();
            bool match = command == "drive"
                             ? (subject.size() == 1 && driveKeyMatches(want, subject[0]))
                             : sameName(want, subject);
            if (!match) continue;
        }
        Json taken = f;
        if (f.contains("times")) {
            long long left = f["times"].get<long long>() - 1;
            if (left <= 0)
                list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
            else
                f["times"] = left;
            changed_ = true;
        }
        return taken;
    }
    return std::nullopt;
}

bool HostSession::hyperVModule() const {
    auto it = doc_.find("hyperv_module");
    return it == doc_.end() || it->get<bool>();
}

bool HostSession::takeNotReady() {
    auto it = doc_.find("vmms_not_ready");
    if (it == doc_.end()) return false;
    Json& n = *it;
    bool notReady = false;
    if (n.contains("runs") && n["runs"].get<long long>() > 0) {
        n["runs"] = n["runs"].get<long long>() - 1;
        notReady = true;
        changed_ = true;
    }
    const std::int64_t now = nowMs();
    if (n.contains("seconds") && !n.contains("until_ms")) {
        n["until_ms"] =
            now + static_cast<std::int64_t>(std::llround(n["seconds"].get<double>() * 1000));
        changed_ = true;
    }
    if (n.contains("until_ms") && now < n["until_ms"].get<double>()) notReady = true;
    const bool runsLeft = n.contains("runs") && n["runs"].get<long long>() > 0;
    const bool timeLeft = n.contains("until_ms") && now < n["until_ms"].get<double>();
    if (!runsLeft && !timeLeft) {
        doc_.erase(it);
        changed_ = true;
    }
    return notReady;
}

void HostSession::commit() {
    if (changed_) {
        fs::path file = folder_ / "host.json";
        fs::path temp = folder_ / fmt::format("host.json.tmp-{}", processId());
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << doc_.dump(2) << "\n";
            out.flush();
            if (!out) throw HostError(fmt::format("cannot write {}", pathText(temp)));
        }
        std::string error;
        if (!replaceFile(temp, file, error)) {
            std::error_code ec;
            fs::remove(temp, ec);
            throw HostError(fmt::format("cannot replace {}: {}", pathText(file), error));
        }
        changed_ = false;
    }
    lock_.reset();
}

void appendScriptLog(const fs::path& folder, const std::vector<std::string>& argv,
                     const std::optional<std::string>& script) {
    Json line = Json::object();
    line["argv"] = argv;
    line["script"] = script ? Json(*script) : Json(nullptr);
    line["pid"] = processId();
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";

    FileLock lock(folder / "host.lock");
    if (!lock.held())
        throw HostError(
            fmt::format("cannot lock {}: {}", pathText(folder / "host.lock"), lock.error()));
    fs::path file = folder / "scripts.log";
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
    out.flush();
    if (!out) throw HostError(fmt::format("cannot append to {}", pathText(file)));
}

}  // namespace hvsim
