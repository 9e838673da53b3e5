#include "sim_restore.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "sim_commands.h"
#include "sim_console.h"
#include "sim_script.h"

namespace hvsim {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kRestoreCommands = {
    "vmhost", "test_vhd", "compare", "import", "rename", "remove", "count"};

constexpr std::string_view kDefaultVMPath = "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V";
constexpr std::string_view kDefaultVhdPath =
    "C:\\Users\\Public\\Documents\\Hyper-V\\Virtual Hard Disks";
constexpr std::string_view kDefaultVersion = "9.0";
constexpr std::string_view kConfigHeader = "hyperv-sim virtual machine configuration";
// Compare-VM's MessageId of a network adapter whose switch the host lacks.
constexpr std::string_view kMissingSwitchId = "33012";
// The simulator's own MessageId for a configuration version the host does
// not support.
constexpr std::string_view kVersionId = "40010";

class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool literal(std::string_view expected) {
        if (text_.substr(pos_).substr(0, expected.size()) != expected) return false;
        pos_ += expected.size();
        return true;
    }
    bool verbatim(std::string& out) { return readVerbatimString(text_, pos_, out); }
    bool escaped(std::string& out) {
        return literal("([WildcardPattern]::Escape(") && verbatim(out) && literal("))");
    }
    bool atEnd() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// "$report = Compare-VM -Path '<config>' -Copy -GenerateNewId", then the
// destination folders when given (the same folder for the configuration,
// the checkpoints and the smart paging file).
bool compareReport(Cursor& c, RestoreScript& s) {
    if (!(c.literal("$report = Compare-VM -Path ") && c.verbatim(s.path) &&
          c.literal(" -Copy -GenerateNewId")))
        return false;
    if (!c.literal(" -VirtualMachinePath ")) return true;
    std::string snapshots, paging;
    if (!(c.verbatim(s.vmPath) && c.literal(" -SnapshotFilePath ") && c.verbatim(snapshots) &&
          c.literal(" -SmartPagingFilePath ") && c.verbatim(paging) &&
          c.literal(" -VhdDestinationPath ") && c.verbatim(s.vhdPath)))
        return false;
    if (snapshots != s.vmPath || paging != s.vmPath) return false;
    s.destination = true;
    return true;
}

std::string upper(std::string text) {
    for (char& ch : text)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return text;
}

std::string lower(std::string text) {
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

// "major.minor" as a pair, for ordering configuration versions.
std::pair<long, long> versionOf(const std::string& text) {
    long major = 0, minor = 0;
    std::sscanf(text.c_str(), "%ld.%ld", &major, &minor);
    return {major, minor};
}

std::string newGuid() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
                        static_cast<std::uint64_t>(nowMs()));
    std::uint64_t a = gen(), b = gen();
    return fmt::format("{:08X}-{:04X}-4{:03X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xFFFF,
                       a & 0xFFF, 0x8000 | ((b >> 48) & 0x3FFF), b & 0xFFFFFFFFFFFFULL);
}

struct Config {
    std::string name, id, sw, version;
};

struct Incompatibility {
    std::string id;
    std::string message;
};

class RestoreRunner {
  public:
    RestoreRunner(const RestoreScript& s, std::string_view text, const fs::path& folder)
        : s_(s), text_(text), folder_(folder) {}

    int run() {
        switch (s_.kind) {
            case RestoreKind::VMHost:
                return vmHost();
            case RestoreKind::TestVhd:
                return testVhd();
            case RestoreKind::Compare:
                return compare();
            case RestoreKind::Import:
                return import();
            case RestoreKind::Rename:
                return rename();
            case RestoreKind::Remove:
                return remove();
            case RestoreKind::Count:
                return count();
        }
        return 1;
    }

  private:
    // An error record of `cmdlet`, marked at its first call in the script.
    int fail(const char* cmdlet, const char* className, const std::string& message,
             const std::string& category, const std::string& id) const {
        std::size_t at = text_.find(cmdlet);
        if (at == std::string_view::npos) at = 0;
        std::size_t end = text_.find(';', at);
        if (end == std::string_view::npos) end = text_.size();
        writeStderr(renderError(
            text_,
            ErrorRecord{cmdlet, message, at, end - at,
                        fmt::format("{}: (:) [{}], VirtualizationException", category, cmdlet),
                        fmt::format("{},Microsoft.HyperV.PowerShell.Commands.{}", id, className)}));
        return 1;
    }

    // A matching failure entry: its output, then (unless it exits 0 without
    // a message) the error record with its message or `fallback`.
    int injected(const Json& f, const char* cmdlet, const char* className,
                 const std::string& fallback) const {
        std::string output = textOr(f, "output", "");
        long long exitCode = f.contains("exit") ? f["exit"].get<long long>() : 1;
        if (!output.empty()) writeStdout(output);
        if (exitCode != 0 || f.contains("message"))
            fail(cmdlet, className, textOr(f, "message", fallback), "NotSpecified",
                 "OperationFailed");
        return static_cast<int>(exitCode);
    }

    int vmHost() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("vmhost", "")) {
            host.commit();
            return injected(*f, "Get-VMHost", "GetVMHost",
                            "The operation on computer 'localhost' failed: The WS-Management "
                            "service cannot process the request.");
        }
        const Json& doc = host.doc();
        std::string out = textOr(doc, "virtual_machine_path", kDefaultVMPath) + "\r\n" +
                          textOr(doc, "virtual_hard_disk_path", kDefaultVhdPath) + "\r\n";
        host.commit();
        writeStdout(out);
        return 0;
    }

    int testVhd() {
        const fs::path disk = u8path(s_.path);
        {
            HostSession host(folder_);
            if (auto f = host.takeFailure("test_vhd", pathText(disk.filename()))) {
                host.commit();
                return injected(*f, "Test-VHD", "TestVHD",
                                fmt::format("The file '{}' is not a valid virtual hard disk "
                                            "file.\nThe file or directory is corrupted and "
                                            "unreadable. (0x80070570)",
                                            s_.path));
            }
            host.commit();
        }
        std::error_code ec;
        if (!fs::is_regular_file(disk, ec))
            return fail("Test-VHD", "TestVHD",
                        fmt::format("Cannot find path '{}' because it does not exist.", s_.path),
                        "ObjectNotFound", "ObjectNotFound");
        std::ifstream in(disk, std::ios::binary);
        char head[8] = {};
        in.read(head, sizeof head);
        if (in.gcount() != 8 || std::string_view(head, 8) != "vhdxfile") {
            writeStdout("False\r\n");
            return fail("Test-VHD", "TestVHD",
                        fmt::format("The file '{}' is not a valid virtual hard disk file.\nThe "
                                    "file or directory is corrupted and unreadable. (0x80070570)",
                                    s_.path),
                        "NotSpecified", "OperationFailed");
        }
        writeStdout("True\r\n");
        return 0;
    }

    // The exported configuration at s_.path, or an error record written.
    std::optional<Config> readConfig(const char* cmdlet, const char* className) const {
        const fs::path file = u8path(s_.path);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            fail(cmdlet, className,
                 fmt::format("Failed to import the virtual machine from '{}'.\nThe system cannot "
                             "find the file specified. (0x80070002)",
                             s_.path),
                 "ObjectNotFound", "ObjectNotFound");
            return std::nullopt;
        }
        std::ifstream in(file, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        std::string text = body.str();
        text = text.substr(0, text.find('\0'));
        std::istringstream lines(text);
        std::string line;
        Config c;
        bool header = false;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == kConfigHeader) header = true;
            auto value = [&](std::string_view key) -> std::optional<std::string> {
                if (!line.starts_with(key)) return std::nullopt;
                return line.substr(key.size());
            };
            if (auto v = value("Name: ")) c.name = *v;
            if (auto v = value("Id: ")) c.id = *v;
            if (auto v = value("Switch: ")) c.sw = *v;
            if (auto v = value("Version: ")) c.version = *v;
        }
        if (!header || c.name.empty()) {
            fail(cmdlet, className,
                 fmt::format("Failed to import the virtual machine from '{}'.\nThe virtual machine "
                             "configuration file is not valid.",
                             s_.path),
                 "InvalidData", "InvalidParameter");
            return std::nullopt;
        }
        if (c.version.empty()) c.version = kDefaultVersion;
        return c;
    }

    static std::vector<Incompatibility> incompatibilities(const Json& doc, const Config& c) {
        std::vector<Incompatibility> out;
        if (!c.sw.empty()) {
            bool found = false;
            if (auto it = doc.find("switches"); it != doc.end())
                for (const Json& sw : *it)
                    if (sameName(sw.get<std::string>(), c.sw)) found = true;
            if (!found)
                out.push_back({std::string(kMissingSwitchId),
                               fmt::format("Could not find Ethernet switch '{}'.", c.sw)});
        }
        const std::string most = textOr(doc, "max_config_version", kDefaultVersion);
        if (versionOf(c.version) > versionOf(most))
            out.push_back({std::string(kVersionId),
                           fmt::format("The virtual machine '{}' has configuration version {}, "
                                       "which this host does not support. The highest version "
                                       "it supports is {}.",
                                       c.name, c.version, most)});
        return out;
    }

    int compare() {
        HostSession host(folder_);
        auto config = readConfig("Compare-VM", "CompareVM");
        if (!config) {
            host.commit();
            return 1;
        }
        if (auto f = host.takeFailure("compare", config->name)) {
            host.commit();
            return injected(*f, "Compare-VM", "CompareVM",
                            "The operation failed.\nThe Virtual Machine Management Service failed "
                            "to compare the virtual machine.");
        }
        std::string out;
        for (const auto& i : incompatibilities(host.doc(), *config))
            out += i.id + " " + i.message + "\r\n";
        host.commit();
        writeStdout(out);
        return 0;
    }

    // Copies every regular file of `from` into `to` (created); the first
    // file in the way or failing write ends it with its message.
    static std::string copyFolder(const fs::path& from, const fs::path& to,
                                  const std::function<fs::path(const fs::path&)>& nameFor) {
        std::error_code ec;
        if (!fs::is_directory(from, ec)) return {};
        fs::create_directories(to, ec);
        if (ec) return fmt::format("Failed to create folder '{}'.\n{}", pathText(to), ec.message());
        for (const auto& entry : fs::directory_iterator(from, ec)) {
            if (!entry.is_regular_file(ec)) continue;
            const fs::path target = to / nameFor(entry.path().filename());
            if (fs::exists(target, ec))
                return fmt::format("Failed to copy file '{}'.\nThe file exists. (0x80070050)",
                                   pathText(target));
            fs::copy_file(entry.path(), target, ec);
            if (ec)
                return fmt::format("Failed to copy file '{}'.\n{}", pathText(target), ec.message());
        }
        if (ec) return fmt::format("Failed to read folder '{}'.\n{}", pathText(from), ec.message());
        return {};
    }

    int import() {
        Config config;
        bool disconnected = false;
        {
            HostSession host(folder_);
            auto c = readConfig("Compare-VM", "CompareVM");
            if (!c) {
                host.commit();
                return 1;
            }
            config = *c;
            if (auto f = host.takeFailure("compare", config.name)) {
                host.commit();
                return injected(*f, "Compare-VM", "CompareVM",
                                "The operation failed.\nThe Virtual Machine Management Service "
                                "failed to compare the virtual machine.");
            }
            bool unresolved = false;
            for (const auto& i : incompatibilities(host.doc(), config)) {
                if (i.id == kMissingSwitchId)
                    disconnected = true;  // Disconnect-VMNetworkAdapter on the report's adapter
                else
                    unresolved = true;
            }
            if (auto f = host.takeFailure("import", config.name)) {
                host.commit();
                return injected(*f, "Import-VM", "ImportVM",
                                "Failed to import the virtual machine.\nThere is not enough space "
                                "on the disk. (0x80070070)");
            }
            host.commit();
            if (unresolved)
                return fail("Import-VM", "ImportVM",
                            "Unable to import virtual machine due to configuration errors.  Please "
                            "use Compare-VM to repair the virtual machine.",
                            "InvalidOperation", "OperationFailed");
        }
        const std::string id = newGuid();
        const fs::path source = u8path(s_.path).parent_path().parent_path();
        const fs::path vmPath = u8path(s_.vmPath);
        std::string error = copyFolder(
            source / "Virtual Machines", vmPath / "Virtual Machines", [&](const fs::path& name) {
                return name.extension() == ".vmcx" ? u8path(id + ".vmcx") : name;
            });
        if (error.empty())
            error = copyFolder(source / "Snapshots", vmPath / "Snapshots",
                               [](const fs::path& name) { return name; });
        if (error.empty())
            error = copyFolder(source / "Virtual Hard Disks", u8path(s_.vhdPath),
                               [](const fs::path& name) { return name; });
        if (!error.empty())
            return fail("Import-VM", "ImportVM", "Failed to import the virtual machine.\n" + error,
                        "NotSpecified", "OperationFailed");
        std::uintmax_t diskBytes = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(u8path(s_.vhdPath), ec))
            if (entry.is_regular_file(ec)) diskBytes += entry.file_size(ec);
        {
            HostSession host(folder_);
            Json vm = {{"name", config.name},
                       {"state", "Off"},
                       {"id", id},
                       {"config_version", config.version},
                       {"path", s_.vmPath},
                       {"export_mib", static_cast<double>(diskBytes) / 1048576.0}};
            if (!config.sw.empty() && !disconnected) vm["switch"] = config.sw;
            Json& doc = host.doc();
            if (!doc.contains("vms")) doc["vms"] = Json::array();
            doc["vms"].push_back(std::move(vm));
            host.markChanged();
            host.commit();
        }
        writeStdout(lower(id) + "\r\n");
        return 0;
    }

    // The VM whose id is s_.id (without regard to case), or nullptr.
    Json* byId(HostSession& host) const {
        Json& doc = host.doc();
        if (!doc.contains("vms")) return nullptr;
        for (Json& vm : doc["vms"])
            if (vm.contains("id") && upper(vm["id"].get<std::string>()) == upper(s_.id)) return &vm;
        return nullptr;
    }

    int noSuchId() const {
        return fail(
            "Get-VM", "GetVM",
            fmt::format("Hyper-V was unable to find a virtual machine with ID \"{}\".", s_.id),
            "InvalidArgument", "InvalidParameter");
    }

    int rename() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("rename", s_.name)) {
            host.commit();
            return injected(*f, "Rename-VM", "RenameVM",
                            "The operation failed.\nThe Virtual Machine Management Service "
                            "failed to rename the virtual machine.");
        }
        Json* vm = byId(host);
        if (vm == nullptr) {
            host.commit();
            return noSuchId();
        }
        (*vm)["name"] = s_.name;
        host.markChanged();
        host.commit();
        return 0;
    }

    int remove() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("remove", s_.id)) {
            host.commit();
            return injected(*f, "Remove-VM", "RemoveVM",
                            "The operation failed.\nThe Virtual Machine Management Service "
                            "failed to delete the virtual machine.");
        }
        Json* vm = byId(host);
        if (vm == nullptr) {
            host.commit();
            return noSuchId();
        }
        Json& vms = host.doc()["vms"];
        for (std::size_t i = 0; i < vms.size(); ++i)
            if (&vms[i] == vm) {
                vms.erase(i);
                break;
            }
        host.markChanged();
        host.commit();
        return 0;
    }

    int count() {
        HostSession host(folder_);
        if (auto f = host.takeFailure("count", s_.name)) {
            host.commit();
            return injected(*f, "Get-VM", "GetVM",
                            "Hyper-V encountered an error trying to access an object on computer "
                            "'localhost' because the object was not found.");
        }
        const std::size_t n = host.findVMs(s_.name).size();
        host.commit();
        writeStdout(fmt::format("{}\r\n", n));
        return 0;
    }

    const RestoreScript& s_;
    std::string_view text_;
    fs::path folder_;
};

}  // namespace

std::optional<RestoreScript> parseRestoreScript(std::string_view text) {
    RestoreScript s;
    if (text == "Get-VMHost | ForEach-Object { $_.VirtualMachinePath; $_.VirtualHardDiskPath }") {
        s.kind = RestoreKind::VMHost;
        return s;
    }
    {
        Cursor c(text);
        if (c.literal("Test-VHD -Path ") && c.escaped(s.path) && c.atEnd()) {
            s.kind = RestoreKind::TestVhd;
            return s;
        }
    }
    {
        RestoreScript r;
        Cursor c(text);
        if (compareReport(c, r) &&
            c.literal("; foreach ($i in $report.Incompatibilities) { '{0} {1}' -f $i.MessageId, "
                      "($i.Message -replace '\\s+', ' ') }") &&
            c.atEnd()) {
            r.kind = RestoreKind::Compare;
            return r;
        }
    }
    {
        RestoreScript r;
        Cursor c(text);
        if (c.literal("$ErrorActionPreference = 'Stop'; ") && compareReport(c, r) &&
            r.destination &&
            c.literal("; foreach ($i in $report.Incompatibilities) { if ($i.MessageId -eq 33012) "
                      "{ $i.Source | Disconnect-VMNetworkAdapter } }; (Import-VM "
                      "-CompatibilityReport $report).Id.ToString()") &&
            c.atEnd()) {
            r.kind = RestoreKind::Import;
            return r;
        }
    }
    {
        Cursor c(text);
        if (c.literal("Rename-VM -VM (Get-VM -Id ") && c.verbatim(s.id) &&
            c.literal(") -NewName ") && c.verbatim(s.name) && c.atEnd()) {
            s.kind = RestoreKind::Rename;
            return s;
        }
    }
    {
        Cursor c(text);
        if (c.literal("Remove-VM -VM (Get-VM -Id ") && c.verbatim(s.id) && c.literal(") -Force") &&
            c.atEnd()) {
            s.kind = RestoreKind::Remove;
            return s;
        }
    }
    {
        Cursor c(text);
        if (c.literal("@(Get-VM -Name ") && c.escaped(s.name) &&
            c.literal(" -ErrorAction SilentlyContinue).Count") && c.atEnd()) {
            s.kind = RestoreKind::Count;
            return s;
        }
    }
    return std::nullopt;
}

int runRestoreScript(const RestoreScript& script, std::string_view text, const fs::path& folder) {
    {
        HostSession host(folder);
        setConsole(host.console());
        host.commit();
    }
    return RestoreRunner(script, text, folder).run();
}

bool isRestoreCommand(std::string_view command) {
    for (auto c : kRestoreCommands)
        if (c == command) return true;
    return false;
}

void validateRestoreMembers(const Json& doc) {
    auto bad = [](const std::string& what) { throw HostError("host.json: " + what); };
    for (const char* key : {"virtual_machine_path", "virtual_hard_disk_path", "max_config_version"})
        if (doc.contains(key) && !doc[key].is_string())
            bad(fmt::format("host.{} must be a string", key));
    if (doc.contains("switches")) {
        const Json& sw = doc["switches"];
        if (!sw.is_array()) bad("switches must be an array of switch names");
        for (const Json& name : sw)
            if (!name.is_string()) bad("switches must be an array of switch names");
    }
    if (doc.contains("vms") && doc["vms"].is_array())
        for (std::size_t i = 0; i < doc["vms"].size(); ++i) {
            const Json& vm = doc["vms"][i];
            if (!vm.is_object()) continue;
            for (const char* key : {"switch", "config_version", "path"})
                if (vm.contains(key) && !vm[key].is_string())
                    bad(fmt::format("vms[{}].{} must be a string", i, key));
        }
}

std::string exportedConfigLines(const Json& vm) {
    std::string out;
    if (std::string sw = textOr(vm, "switch", ""); !sw.empty()) out += "Switch: " + sw + "\r\n";
    out += "Version: " + textOr(vm, "config_version", kDefaultVersion) + "\r\n";
    return out;
}

}  // namespace hvsim
