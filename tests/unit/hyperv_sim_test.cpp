// The Hyper-V host simulator (tools/hyperv-sim), run as a child process the
// way the agent runs powershell, against a state folder of each test's own.
#include "backup/powershell.h"
#include "backup/restore_scripts.h"
#include "backup/scripts.h"
#include "platform/child_output.h"
#include "test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sc = tolm::scripts;
using Json = nlohmann::json;
using std::chrono::seconds;

// The one argument form the agent uses and the simulator accepts.
std::vector<std::string> psArgs(const std::string& script) {
    return {"-NoProfile", "-NonInteractive", "-Command", script};
}

struct SimRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// The lines of `text`, split at "\r\n" (the last one ends it).
std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

size_t characters(const std::string& utf8) {
    return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

fs::path u8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class HyperVSim : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(state()); }

    fs::path state() const { return root_ / "state"; }
    fs::path exports() const { return root_ / "exports"; }

    void writeHost(const Json& host) const {
        std::ofstream(state() / "host.json", std::ios::binary) << host.dump(2);
    }
    Json host() const { return Json::parse(readFile(state() / "host.json")); }
    Json vm(const std::string& name) const {
        Json all = host();
        for (const Json& v : all["vms"])
            if (v["name"] == name) return v;
        return Json();
    }
    std::vector<Json> log() const {
        std::vector<Json> lines;
        std::istringstream in(readFile(state() / "scripts.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
        return lines;
    }

    // Starts the simulator with `args`; HYPERV_SIM_STATE names the test's
    // state folder unless `withState` is false. Output goes to files so that
    // many children can run at once without pipes filling up.
    pid_t spawn(const std::vector<std::string>& args, bool withState = true) {
        int n = ++spawned_;
        std::string outFile = (root_ / ("out-" + std::to_string(n))).string();
        std::string errFile = (root_ / ("err-" + std::to_string(n))).string();
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).substr(0, 17) != "HYPERV_SIM_STATE=") env.emplace_back(*e);
        if (withState) env.push_back("HYPERV_SIM_STATE=" + state().string());
        std::vector<char*> argv{const_cast<char*>(TOLM_SIM_BIN)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, TOLM_SIM_BIN, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << "cannot start " << TOLM_SIM_BIN;
        outputs_[pid] = n;
        return pid;
    }

    SimRun wait(pid_t pid) {
        SimRun r;
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
        int n = outputs_[pid];
        r.out = readFile(root_ / ("out-" + std::to_string(n)));
        r.err = readFile(root_ / ("err-" + std::to_string(n)));
        return r;
    }

    SimRun runArgs(const std::vector<std::string>& args, bool withState = true) {
        return wait(spawn(args, withState));
    }
    SimRun run(const std::string& script) { return runArgs(psArgs(script)); }
    std::string stateOf(const std::string& name) { return run(sc::stateQuery(name)).out; }

    tolm::testing::TempDir tmp_{"tolm-hyperv-sim"};
    fs::path root_ = tmp_.path();
    int spawned_ = 0;
    std::map<pid_t, int> outputs_;
};

TEST_F(HyperVSim, ListAndStateQueryPrintLikePowerShell) {
    writeHost(Json::parse(R"({"vms": [
        {"name": "Web01", "state": "Running"}, {"name": "Db01", "state": "Saved"}, {"name": "App01"},
        {"name": "P", "state": "Paused"}, {"name": "S1", "state": "Stopping", "never_off": true},
        {"name": "S2", "state": "Starting"}]})"));
    SimRun list = run(sc::vmList());
    EXPECT_EQ(list.exit, 0);
    EXPECT_EQ(list.out, "Web01\r\nDb01\r\nApp01\r\nP\r\nS1\r\nS2\r\n");
    EXPECT_EQ(list.err, "");

    for (auto [name, word] : {std::pair{"Web01", "Running"},
                              {"Db01", "Saved"},
                              {"App01", "Off"},
                              {"P", "Paused"},
                              {"S1", "Stopping"},
                              {"S2", "Starting"},
                              {"web01", "Running"}}) {
        SimRun r = run(sc::stateQuery(name));
        EXPECT_EQ(r.exit, 0) << name;
        EXPECT_EQ(r.out, std::string(word) + "\r\n") << name;
        EXPECT_EQ(r.err, "") << name;
    }

    writeHost(Json::object());
    list = run(sc::vmList());
    EXPECT_EQ(list.exit, 0);
    EXPECT_EQ(list.out, "");
}

// Names and paths full of quote characters, PowerShell syntax and non-ASCII
// text reach the host as exactly the names they are.
TEST_F(HyperVSim, QuotedNamesRoundTrip) {
    struct Case {
        std::string name;
        std::string folder;  // the export folder Hyper-V makes for it
    };
    const std::vector<Case> cases = {
        {"O'Brien", "O'Brien"},
        {"\u2018Left\u2019 and \u2019right\u2018", "\u2018Left\u2019 and \u2019right\u2018"},
        {"a\u201Ab\u201Bc''", "a\u201Ab\u201Bc''"},
        {"'", "'"},
        {"$(Stop-Computer -Force)", "$(Stop-Computer -Force)"},
        {"x'; Remove-Item C:\\ -Recurse; '", "x'; Remove-Item C__ -Recurse; '"},
        {"say \"hi\"", "say _hi_"},
        {"\u0421\u0435\u0440\u0432\u0435\u0440-\u00DC",
         "\u0421\u0435\u0440\u0432\u0435\u0440-\u00DC"},
        {"Web*0?<1>|/", "Web_0__1___"},
    };
    Json vms = Json::array();
    for (const auto& c : cases)
        vms.push_back({{"name", c.name}, {"state", "Running"}, {"export_mib", 0}});
    writeHost({{"vms", vms}});

    std::string expectedList;
    for (const auto& c : cases) expectedList += c.name + "\r\n";
    EXPECT_EQ(run(sc::vmList()).out, expectedList);

    const std::string target = (exports() / u8("it's \u2018here\u2019")).string();
    for (const auto& c : cases) {
        std::string script = sc::stateQuery(c.name);
        pid_t pid = spawn(psArgs(script));
        SimRun r = wait(pid);
        EXPECT_EQ(r.exit, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, "Running\r\n") << c.name;
        Json last = log().back();
        EXPECT_EQ(last["script"], script);
        EXPECT_EQ(last["argv"], Json(psArgs(script)));
        EXPECT_EQ(last["pid"], pid);

        r = run(sc::exportVM(c.name, target));
        EXPECT_EQ(r.exit, 0) << c.name << "\n" << r.err;
        EXPECT_TRUE(fs::is_directory(u8(target) / u8(c.folder) / "Virtual Hard Disks")) << c.name;
        EXPECT_EQ(log().back()["script"], sc::exportVM(c.name, target));
    }
}

TEST_F(HyperVSim, RefusesAnythingButTheKnownScripts) {
    writeHost(Json::parse(R"({"vms": [{"name": "Web01", "state": "Running"}, {"name": "a"}]})"));
    const std::string before = readFile(state() / "host.json");
    const std::string list = sc::vmList();
    const std::vector<std::vector<std::string>> forms = {
        {},
        {"-Command", list},
        {"-NoProfile", "-Command", list},
        {"-NonInteractive", "-NoProfile", "-Command", list},
        {"-noprofile", "-NonInteractive", "-Command", list},
        {"-NoProfile", "-NonInteractive", "-Command"},
        {"-NoProfile", "-NonInteractive", "-command", list},
        {"-NoProfile", "-NonInteractive", "-Command", list, "extra"},
        psArgs(""),
        psArgs(list + " "),
        psArgs(" " + list),
        psArgs("Get-VM"),
        psArgs("Get-VM | Stop-VM -Force"),
        psArgs("(Get-VM -Name 'Web01').State"),
        psArgs("Stop-VM -Name ([WildcardPattern]::Escape('Web01'))"),
        psArgs(sc::startVM("Web01") + "; Stop-Computer"),
        psArgs("Start-VM -Name ([WildcardPattern]::Escape('Web01))"),
        psArgs("Start-VM -Name ([WildcardPattern]::Escape('a'b'))"),
        psArgs("Start-VM -Name ([WildcardPattern]::Escape(\"Web01\"))"),
        psArgs("Export-VM -Name ([WildcardPattern]::Escape('Web01')) -Path C:\\backup"),
        psArgs(sc::driveQuery('1')),
        psArgs("Get-WmiObject -Class Win32_LogicalDisk | Where-Object {$_.DeviceID -eq \"CD:\"} | "
               "Select-Object Size,FreeSpace,VolumeName"),
    };
    for (size_t i = 0; i < forms.size(); ++i) {
        SimRun r = runArgs(forms[i]);
        EXPECT_EQ(r.exit, 1) << i;
        EXPECT_EQ(r.out, "") << i;
        EXPECT_NE(r.err.find("hyperv-sim:"), std::string::npos) << i;
    }
    EXPECT_EQ(readFile(state() / "host.json"), before);

    std::vector<Json> lines = log();
    ASSERT_EQ(lines.size(), forms.size());
    for (size_t i = 0; i < forms.size(); ++i) {
        EXPECT_EQ(lines[i]["argv"], Json(forms[i])) << i;
        bool wellFormed = forms[i].size() == 4 && psArgs(forms[i][3]) == forms[i];
        EXPECT_EQ(lines[i]["script"], wellFormed ? Json(forms[i][3]) : Json(nullptr)) << i;
    }
}

TEST_F(HyperVSim, UnusableStateFolderIsAnError) {
    SimRun r = runArgs(psArgs(sc::vmList()), false);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("HYPERV_SIM_STATE"), std::string::npos);

    r = run(sc::vmList());  // no host.json yet
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("host.json"), std::string::npos);

    std::ofstream(state() / "host.json") << R"({"vms": [{"name": "Web01", "state": "running"}]})";
    r = run(sc::vmList());
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("vms[0].state"), std::string::npos);
}

TEST_F(HyperVSim, UnknownVmFailsLikeHyperV) {
    writeHost(
        Json::parse(R"({"vms": [{"name": "Web01", "state": "Running"}], "sleep_scale": 0.01})"));
    for (const std::string& script :
         {sc::stateQuery("Ghost"), sc::shutdown("Ghost"), sc::startVM("Ghost"),
          sc::exportVM("Ghost", exports().string()), sc::waitUntilOff("Ghost", seconds(0))}) {
        SimRun r = run(script);
        EXPECT_EQ(r.exit, 1) << script;
        EXPECT_EQ(r.out, "") << script;
        EXPECT_NE(r.err.find("unable to find a virtual machine with name \"Ghost\""),
                  std::string::npos)
            << script;
    }
    EXPECT_FALSE(fs::exists(exports() / "Ghost"));
    EXPECT_EQ(vm("Web01")["state"], "Running");
}

TEST_F(HyperVSim, InjectedFailuresCountDownAndDrop) {
    writeHost(Json::parse(R"({
        "vms": [{"name": "Web01"}, {"name": "Web02"}],
        "failures": [
            {"vm": "Web02", "command": "export", "exit": 3, "message": "disk on fire", "output": "partial\r\n",
             "times": 2},
            {"command": "start"},
            {"command": "state", "exit": 0, "output": "running\r\n", "times": 1},
            {"command": "drive", "vm": "d", "message": "RPC server unavailable"}
        ],
        "drives": {"C": {"size": 100, "free": 50}, "D": {"size": 100, "free": 50}}})"));
    const std::string target = exports().string();

    EXPECT_EQ(run(sc::exportVM("Web01", target)).exit, 0);
    SimRun r = run(sc::exportVM("Web02", target));
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.out, "partial\r\n");
    EXPECT_NE(r.err.find("disk on fire"), std::string::npos);
    EXPECT_FALSE(fs::exists(exports() / "Web02"));
    EXPECT_EQ(host()["failures"][0]["times"], 1);
    EXPECT_EQ(run(sc::exportVM("Web02", target)).exit, 3);
    EXPECT_EQ(host()["failures"].size(), 3u);
    EXPECT_EQ(run(sc::exportVM("Web02", target)).exit, 0);

    for (int i = 0; i < 2; ++i) {  // no times: every time, for every VM
        r = run(sc::startVM(i == 0 ? "Web01" : "Web02"));
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.err.find("Start-VM : "), std::string::npos);
    }
    EXPECT_EQ(vm("Web01")["state"], nullptr);  // still the default Off, untouched

    // Exit 0 without a message overrides the output only.
    r = run(sc::stateQuery("Web01"));
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "running\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stateOf("Web01"), "Off\r\n");

    r = run(sc::driveQuery('D'));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("RPC server unavailable"), std::string::npos);
    EXPECT_EQ(run(sc::driveQuery('C')).exit, 0);
}

// Hyper-V's management service not answering yet, as at boot: every Hyper-V
// cmdlet fails with its error for the first N runs, or for N seconds from
// the first run that sees the setting; the drive query (WMI) still answers.
TEST_F(HyperVSim, ManagementServiceNotReadyForRunsOrSecondsAndModuleMissing) {
    writeHost(Json::parse(R"({"vms": [{"name": "Web01", "state": "Running"}],
        "failures": [{"command": "list", "message": "injected", "times": 1}],
        "drives": {"C": {"size": 100, "free": 50}},
        "vmms_not_ready": {"runs": 2}})"));
    SimRun r = run(sc::vmList());
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Get-VM : Hyper-V encountered an error trying to access an object on "
                         "computer 'localhost' because the object was not\r\nfound. The object "
                         "might have been deleted."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("    + CategoryInfo          : ObjectNotFound: (:) [Get-VM], "
                         "VirtualizationException\r\n    + FullyQualifiedErrorId : "
                         "ObjectNotFound,Microsoft.HyperV.PowerShell.Commands.GetVM\r\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(run(sc::driveQuery('C')).exit, 0);  // not counted
    r = run(sc::startVM("Web01"));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("Start-VM : Hyper-V encountered an error"), std::string::npos) << r.err;
    EXPECT_FALSE(host().contains("vmms_not_ready"));
    EXPECT_EQ(stateOf("Web01"), "Running\r\n");  // the start did not reach the VM
    // The injected failure was not used up meanwhile.
    EXPECT_NE(run(sc::vmList()).err.find("injected"), std::string::npos);
    EXPECT_EQ(run(sc::vmList()).out, "Web01\r\n");

    writeHost(Json::parse(R"({"vms": [{"name": "Web01"}], "vmms_not_ready": {"seconds": 3600}})"));
    EXPECT_EQ(run(sc::vmList()).exit, 1);
    EXPECT_EQ(run(sc::stateQuery("Web01")).exit, 1);
    Json h = host();
    ASSERT_TRUE(h["vmms_not_ready"].contains("until_ms"));
    // Its time over: the service answers and the setting is dropped.
    h["vmms_not_ready"]["until_ms"] = 1000;
    writeHost(h);
    EXPECT_EQ(run(sc::vmList()).out, "Web01\r\n");
    EXPECT_FALSE(host().contains("vmms_not_ready"));

    // Without the Hyper-V module no cmdlet is known, whatever else is set.
    writeHost(Json::parse(
        R"({"vms": [{"name": "Web01"}], "hyperv_module": false, "vmms_not_ready": {"runs": 1}})"));
    for (int i = 0; i < 2; ++i) {
        r = run(sc::vmList());
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(
            r.err.starts_with("Get-VM : The term 'Get-VM' is not recognized as the name "
                              "of a cmdlet, function, script file, or operable program."))
            << r.err;
        EXPECT_NE(r.err.find("    + CategoryInfo          : ObjectNotFound: (Get-VM:String) [], "
                             "CommandNotFoundException\r\n    + FullyQualifiedErrorId : "
                             "CommandNotFoundException\r\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(run(sc::driveQuery('C')).exit, 0);
}

TEST_F(HyperVSim, ShutdownTakesItsTimeAndTheWaitLoopSeesOff) {
    writeHost(Json::parse(R"({"sleep_scale": 0.02, "vms": [
        {"name": "Web01", "state": "Running", "shutdown_seconds": 1.5, "stop_async": true},
        {"name": "Quick", "state": "Running"}, {"name": "Sv", "state": "Saved"},
        {"name": "Pa", "state": "Paused"}, {"name": "Off1", "state": "Off"}]})"));
    for (const char* name : {"Web01", "Quick", "Sv", "Pa", "Off1"}) {
        SimRun r = run(sc::shutdown(name));
        EXPECT_EQ(r.exit, 0) << name << r.err;
        // Hyper-V warns, on standard output, of a VM already off.
        EXPECT_EQ(r.out,
                  name == std::string("Off1")
                      ? "WARNING: The virtual machine 'Off1' is already in the desired state.\r\n"
                      : "")
            << name;
        if (name == std::string("Web01")) {
            EXPECT_EQ(stateOf("Web01"), "Stopping\r\n");
        }
    }
    for (const char* name : {"Quick", "Sv", "Pa", "Off1"})
        EXPECT_EQ(stateOf(name), "Off\r\n") << name;

    SimRun r = run(sc::waitUntilOff("Web01", seconds(60)));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(vm("Web01")["state"], "Off");
    EXPECT_FALSE(vm("Web01").contains("off_at_ms"));
}

// Every state word of Hyper-V is accepted, and a VM keeps its ...Critical
// health through a shutdown, the wait and a start.
TEST_F(HyperVSim, CriticalStatesKeepTheirHealthAndTheWaitSeesOffCritical) {
    const char* words[] = {"Other",           "Running",     "Off",
                           "Stopping",        "Saved",       "Paused",
                           "Starting",        "Reset",       "Saving",
                           "Pausing",         "Resuming",    "FastSaved",
                           "FastSaving",      "Hibernated",  "ComponentServicing",
                           "RunningCritical", "OffCritical", "FastSavingCritical"};
    Json vms = Json::array();
    for (const char* w : words) vms.push_back({{"name", std::string("vm-") + w}, {"state", w}});
    writeHost({{"vms", vms}});
    for (const char* w : words) EXPECT_EQ(stateOf(std::string("vm-") + w), std::string(w) + "\r\n");

    writeHost(Json::parse(R"({"sleep_scale": 0, "vms": [
        {"name": "Sick", "state": "RunningCritical", "shutdown_seconds": 0.2}]})"));
    EXPECT_EQ(run(sc::shutdown("Sick")).exit, 0);
    EXPECT_EQ(stateOf("Sick"), "OffCritical\r\n");
    SimRun r = run(sc::waitUntilOff("Sick", seconds(5)));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(run(sc::startVM("Sick")).exit, 0);
    EXPECT_EQ(stateOf("Sick"), "RunningCritical\r\n");

    writeHost(Json::parse(R"({"vms": [{"name": "Bad", "state": "Runnin"}]})"));
    r = run(sc::stateQuery("Bad"));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("vms[0].state must be a state word of Hyper-V"), std::string::npos)
        << r.err;
}

// Stop-VM as Hyper-V's: a VM on its way up or down cannot be stopped; one
// without a shutdown service is turned off at once; a failed guest shutdown
// under -Force still turns the VM off and reports the failure.
TEST_F(HyperVSim, StopVmRefusesChangingVmsAndMayTurnOffWhileFailing) {
    writeHost(Json::parse(R"({"vms": [
        {"name": "Up", "state": "Starting"}, {"name": "Down", "state": "Stopping", "never_off": true},
        {"name": "NoIc", "state": "Running", "shutdown_seconds": 30, "shutdown_service": false},
        {"name": "Hung", "state": "Running"}, {"name": "Keeps", "state": "Running"}],
        "failures": [{"command": "shutdown", "vm": "Hung", "turns_off": true,
                      "message": "'Hung' failed to shut down.", "times": 1},
                     {"command": "shutdown", "vm": "Keeps", "times": 1}]})"));
    for (const char* name : {"Up", "Down"}) {
        SimRun r = run(sc::shutdown(name));
        EXPECT_EQ(r.exit, 1) << name;
        EXPECT_NE(r.err.find("Stop-VM : '" + std::string(name) + "' failed to change state."),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("FullyQualifiedErrorId : InvalidState,"), std::string::npos) << r.err;
    }
    EXPECT_EQ(vm("Up")["state"], "Starting");
    EXPECT_EQ(vm("Down")["state"], "Stopping");

    SimRun r = run(sc::shutdown("NoIc"));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(vm("NoIc")["state"], "Off");

    r = run(sc::shutdown("Hung"));
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.starts_with("Stop-VM : 'Hung' failed to shut down.\r\n")) << r.err;
    EXPECT_EQ(vm("Hung")["state"], "Off");

    r = run(sc::shutdown("Keeps"));
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(vm("Keeps")["state"], "Running");
}

TEST_F(HyperVSim, StopVmReturnsOnceTheVmIsOff) {
    writeHost(Json::parse(R"({"vms": [
        {"name": "Web01", "state": "Running", "shutdown_seconds": 0.3}]})"));
    SimRun r = run(sc::shutdown("Web01"));
    EXPECT_EQ(r.exit, 0) << r.err;
    // The file, not only the state query, says Off once Stop-VM has returned.
    EXPECT_EQ(vm("Web01")["state"], "Off");
    EXPECT_EQ(stateOf("Web01"), "Off\r\n");
}

TEST_F(HyperVSim, LiveExportKeepsTheVmRunningAndCheckpointFailuresCanBeInjected) {
    writeHost(Json::parse(R"({"vms": [
        {"name": "Web01", "state": "Running", "export_mib": 1, "export_mib_per_second": 4},
        {"name": "NoVss", "state": "Running"}],
        "failures": [{"command": "checkpoint", "vm": "NoVss", "times": 1}]})"));
    const fs::path target = exports() / "Web01_1";
    SimRun r = run(sc::exportVMLive("Web01", target.string()));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(fs::file_size(target / "Web01" / "Virtual Hard Disks" / "Web01.vhdx"), 1048576u);
    EXPECT_EQ(vm("Web01")["state"], "Running");

    // The checkpoint failure fires for the live export only and touches nothing.
    r = run(sc::exportVMLive("NoVss", (exports() / "NoVss_1").string()));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("Export-VM : 'NoVss' could not initiate a checkpoint operation."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Production checkpoints cannot be created for 'NoVss'."),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(exports() / "NoVss_1"));
    EXPECT_EQ(vm("NoVss")["state"], "Running");
    EXPECT_EQ(run(sc::exportVMLive("NoVss", (exports() / "NoVss_2").string())).exit, 0);
}

TEST_F(HyperVSim, SaveVmSavesRunningVmsAndStartResumesThem) {
    writeHost(Json::parse(R"({"vms": [{"name": "Web01", "state": "Running"}, {"name": "Off1"}]})"));
    SimRun r = run(sc::saveVM("Web01"));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(vm("Web01")["state"], "Saved");
    EXPECT_EQ(run(sc::startVM("Web01")).exit, 0);
    EXPECT_EQ(vm("Web01")["state"], "Running");

    r = run(sc::saveVM("Off1"));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("Save-VM : 'Off1' failed to change state."), std::string::npos) << r.err;
}

TEST_F(HyperVSim, WaitLoopThrowsAtItsDeadline) {
    writeHost(Json::parse(R"({"sleep_scale": 0.02, "vms": [
        {"name": "Stuck", "state": "Running", "never_off": true}]})"));
    EXPECT_EQ(run(sc::shutdown("Stuck")).exit, 0);
    SimRun r = run(sc::waitUntilOff("Stuck", seconds(1)));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("VM did not turn off within 1 seconds\r\nAt line:1"), std::string::npos)
        << r.err;
    EXPECT_EQ(stateOf("Stuck"), "Stopping\r\n");
}

TEST_F(HyperVSim, StartRunsOffAndSavedVmsAndRefusesRunningOnes) {
    writeHost(Json::parse(R"({"vms": [
        {"name": "Off1"}, {"name": "Sv", "state": "Saved", "start_seconds": 0.2},
        {"name": "Run", "state": "Running"}]})"));
    EXPECT_EQ(run(sc::startVM("Off1")).exit, 0);
    SimRun r = run(sc::startVM("Sv"));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(vm("Off1")["state"], "Running");
    EXPECT_EQ(vm("Sv")["state"], "Running");  // Start-VM returns once the VM runs

    r = run(sc::startVM("Run"));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("'Run' failed to change state."), std::string::npos) << r.err;
}

TEST_F(HyperVSim, ExportWritesHyperVLayout) {
    writeHost(Json::parse(R"({"vms": [
        {"name": "Web01", "state": "Running", "export_mib": 2},
        {"name": "Slow", "export_mib": 1, "export_mib_per_second": 16}]})"));
    const fs::path target = exports() / "Web01_20250802_140509";  // missing: Export-VM makes it
    SimRun r = run(sc::exportVM("Web01", target.string()));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");

    const fs::path vmDir = target / "Web01";
    EXPECT_TRUE(fs::is_directory(vmDir / "Snapshots"));
    EXPECT_EQ(fs::file_size(vmDir / "Virtual Hard Disks" / "Web01.vhdx"), 2u * 1048576);
    std::vector<fs::path> configs;
    for (const auto& e : fs::directory_iterator(vmDir / "Virtual Machines"))
        configs.push_back(e.path());
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].extension(), ".vmcx");
    EXPECT_EQ(configs[0].stem().string().size(), 36u);  // a GUID
    EXPECT_EQ(fs::file_size(configs[0]), 4096u);
    EXPECT_EQ(vm("Web01")["state"], "Running");  // export works in any state

    // A second export into the same place fails and leaves the first alone.
    r = run(sc::exportVM("Web01", target.string()));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(vmDir / "Virtual Hard Disks" / "Web01.vhdx"), 2u * 1048576);

    r = run(sc::exportVM("Slow", target.string()));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(fs::file_size(target / "Slow" / "Virtual Hard Disks" / "Slow.vhdx"), 1048576u);

    std::ofstream(exports() / "a-file") << "x";
    r = run(sc::exportVM("Web01", (exports() / "a-file").string()));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("Export-VM : "), std::string::npos);
}

TEST_F(HyperVSim, DriveQueryAnswersForConfiguredDrivesOnly) {
    writeHost(Json::parse(
        R"({"drives": {"C": {"size": 127357939712, "free": 45035996273, "label": "System"}}})"));
    for (char letter : {'C', 'c'}) {
        SimRun r = run(sc::driveQuery(letter));
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(
            r.out,
            "\r\n        Size   FreeSpace VolumeName\r\n        ----   --------- ----------\r\n"
            "127357939712 45035996273 System\r\n\r\n\r\n");
    }
    SimRun r = run(sc::driveQuery('D'));
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out + r.err, "");
}

// The console's code page: names and records in it, "?" for what it lacks;
// UTF-8 as it is by default.
TEST_F(HyperVSim, OutputIsWrittenInTheConsoleCodePage) {
    struct Case {
        Json codePage;  // null: not set
        std::string list;
        std::string errorName;  // the name as the error record on standard error shows it
    };
    const Case cases[] = {
        {nullptr, "B\xC3\xBCro-Server\r\n\xC3\x98re\r\n\xD0\xA1\xD0\xB5\r\n",
         "\"B\xC3\xBCro-Ghost\""},
        {65001, "B\xC3\xBCro-Server\r\n\xC3\x98re\r\n\xD0\xA1\xD0\xB5\r\n",
         "\"B\xC3\xBCro-Ghost\""},
        {850, "B\x81ro-Server\r\n\x9Dre\r\n??\r\n", "\"B\x81ro-Ghost\""},
        {437, "B\x81ro-Server\r\n?re\r\n??\r\n", "\"B\x81ro-Ghost\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage.dump());
        Json host = {{"vms", Json::array({{{"name", "B\u00FCro-Server"}},
                                          {{"name", "\u00D8re"}},
                                          {{"name", "\u0421\u0435"}}})}};
        if (!c.codePage.is_null()) host["console_code_page"] = c.codePage;
        writeHost(host);
        SimRun list = run(sc::vmList());
        EXPECT_EQ(list.exit, 0);
        EXPECT_EQ(list.out, c.list);
        SimRun missing = run(sc::stateQuery("B\u00FCro-Ghost"));
        EXPECT_EQ(missing.exit, 1);
        EXPECT_NE(missing.err.find(c.errorName), std::string::npos) << missing.err;
    }
}

// A German host writes its position lines in German; the labels stay English.
TEST_F(HyperVSim, GermanHostWritesGermanPositionLines) {
    writeHost(Json::parse(R"({"ui_language": "de", "vms": [{"name": "Web01"}]})"));
    SimRun r = run(sc::stateQuery("Ghost"));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("\r\nIn Zeile:1 Zeichen:2\r\n+ (Get-VM"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("At line"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("    + CategoryInfo          : "), std::string::npos) << r.err;
}

// Records as Windows PowerShell 5.1 writes them into a pipe: lines broken at
// a blank to fit the console's 120 columns, the script line cut to 69
// characters with "... ", the last line one blank; and cut back to their
// message by the agent, whatever the code page and language.
TEST_F(HyperVSim, ErrorRecordsHaveTheShapeOfWindowsPowerShell) {
    const std::string message =
        "'B\u00FCro-Server' konnte keinen Pr\u00FCfpunktvorgang starten, weil der "
        "Volumeschattenkopie-Dienst des Gastbetriebssystems nicht geantwortet hat, und es "
        "wurde nichts ver\u00E4ndert.\nDie Integrationsdienste des Gasts sind nicht bereit.";
    const std::string path = "C:\\Sicherungen\\hyperv\\B\u00FCro-Server_20260102_030405";
    struct Case {
        Json codePage;
        std::string language;
        std::string position;
    };
    const Case cases[] = {
        {65001, "en", "At line:1 char:1"},
        {850, "de", "In Zeile:1 Zeichen:1"},
        {437, "en", "At line:1 char:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language + " " + c.codePage.dump());
        writeHost({{"console_code_page", c.codePage},
                   {"ui_language", c.language},
                   {"vms", Json::array({{{"name", "B\u00FCro-Server"}, {"state", "Running"}}})},
                   {"failures", Json::array({{{"command", "checkpoint"}, {"message", message}}})}});
        SimRun r = run(sc::exportVMLive("B\u00FCro-Server", path));
        EXPECT_EQ(r.exit, 1);
        const std::string err = tolm::platform::consoleOutputToUtf8(r.err);
        const std::vector<std::string> lines = crlfLines(err);
        ASSERT_GE(lines.size(), 7u) << err;
        for (const std::string& line : lines) EXPECT_LE(characters(line), 119u) << line;
        EXPECT_GT(characters(lines[0]), 100u) << "the first line is filled up to a blank";
        EXPECT_EQ(lines.back(), " ");
        auto position = std::find(lines.begin(), lines.end(), c.position);
        ASSERT_NE(position, lines.end()) << err;
        const std::string& scriptLine = *(position + 1);
        EXPECT_EQ(scriptLine,
                  "+ " + sc::exportVMLive("B\u00FCro-Server", path).substr(0, 69 + 1) + " ...")
            << "69 characters of the script (the name holds one two-byte character)";
        std::string expected = "Export-VM : " + message;
        std::replace(expected.begin(), expected.end(), '\n', ' ');
        EXPECT_EQ(tolm::errorRecordMessage(err), expected);
    }
}

// Get-VM calls a missing name an invalid argument; the cmdlets that take a
// VM by -Name say the object was not found.
TEST_F(HyperVSim, MissingVmCategoryDependsOnTheCmdlet) {
    writeHost(Json::parse(R"({"sleep_scale": 0.01})"));
    struct Case {
        std::string script;
        std::string category;
        std::string id;
    };
    const Case cases[] = {
        {sc::stateQuery("Ghost"),
         "InvalidArgument: (Ghost:String) [Get-VM], VirtualizationException",
         "InvalidParameter,Microsoft.HyperV.PowerShell.Commands.GetVM"},
        {sc::shutdown("Ghost"), "ObjectNotFound: (:) [Stop-VM], VirtualizationException",
         "ObjectNotFound,Microsoft.HyperV.PowerShell.Commands.StopVM"},
        {sc::startVM("Ghost"), "ObjectNotFound: (:) [Start-VM], VirtualizationException",
         "ObjectNotFound,Microsoft.HyperV.PowerShell.Commands.StartVM"},
        {sc::exportVM("Ghost", exports().string()),
         "ObjectNotFound: (:) [Export-VM], VirtualizationException",
         "ObjectNotFound,Microsoft.HyperV.PowerShell.Commands.ExportVM"},
        {sc::saveVM("Ghost"), "ObjectNotFound: (:) [Save-VM], VirtualizationException",
         "ObjectNotFound,Microsoft.HyperV.PowerShell.Commands.SaveVM"},
    };
    for (const Case& c : cases) {
        SimRun r = run(c.script);
        EXPECT_EQ(r.exit, 1) << c.script;
        EXPECT_NE(r.err.find("    + CategoryInfo          : " + c.category + "\r\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("    + FullyQualifiedErrorId : " + c.id + "\r\n \r\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(HyperVSim, UnknownConsoleSettingsAreErrors) {
    for (const char* host : {R"({"console_code_page": 1252})", R"({"console_code_page": "850"})",
                             R"({"ui_language": "fr"})", R"({"ui_language": 7})"}) {
        std::ofstream(state() / "host.json", std::ios::trunc) << host;
        SimRun r = run(sc::vmList());
        EXPECT_EQ(r.exit, 1) << host;
        EXPECT_EQ(r.out, "") << host;
        EXPECT_NE(r.err.find(Json::parse(host).begin().key()), std::string::npos) << r.err;
    }
}

// Overlapping runs must not lose each other's updates of host.json.
TEST_F(HyperVSim, ConcurrentRunsKeepEveryUpdate) {
    Json vms = Json::array();
    for (int i = 0; i < 8; ++i)
        vms.push_back({{"name", "VM" + std::to_string(i)}, {"state", "Running"}});
    vms.push_back({{"name", "Probe"}, {"state", "Running"}});
    writeHost({{"vms", vms},
               {"failures", Json::array({{{"vm", "Probe"}, {"command", "state"}, {"times", 4}}})}});

    std::vector<pid_t> stops, queries;
    for (int i = 0; i < 8; ++i) {
        stops.push_back(spawn(psArgs(sc::shutdown("VM" + std::to_string(i)))));
        queries.push_back(spawn(psArgs(sc::stateQuery("Probe"))));
    }
    int failed = 0;
    for (pid_t p : stops) EXPECT_EQ(wait(p).exit, 0);
    for (pid_t p : queries) failed += wait(p).exit != 0;
    EXPECT_EQ(failed, 4);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(vm("VM" + std::to_string(i))["state"], "Off") << i;
    EXPECT_TRUE(host()["failures"].empty());
    EXPECT_EQ(log().size(), 16u);
}

}  // namespace

// The checkpoint backup's scripts: the outage takes the VM down, checkpoints
// it and starts it again in one run; the checkpoint is exported in Export-VM's
// layout, listed and removed by name.
TEST_F(HyperVSim, CheckpointOutageExportAndRemoval) {
    writeHost(Json::parse(R"({"vms": [{"name": "Web01", "state": "Running",
        "shutdown_seconds": 0.2, "start_seconds": 0.2, "checkpoints": ["admin's"]}]})"));
    SimRun outage =
        run(sc::checkpointOutage("Web01", "tolm-backup-1-20250802_140509", seconds(30)));
    EXPECT_EQ(outage.exit, 0) << outage.err;
    EXPECT_EQ(outage.err, "");
    EXPECT_EQ(vm("Web01")["state"], "Running");
    EXPECT_EQ(run(sc::listCheckpoints("Web01")).out,
              "admin's\r\ntolm-backup-1-20250802_140509\r\n");

    SimRun exported = run(
        sc::exportCheckpoint("Web01", "tolm-backup-1-20250802_140509", (exports() / "x").string()));
    EXPECT_EQ(exported.exit, 0) << exported.err;
    EXPECT_TRUE(
        fs::is_regular_file(exports() / "x" / "Web01" / "Virtual Hard Disks" / "Web01.vhdx"));
    EXPECT_TRUE(fs::is_directory(exports() / "x" / "Web01" / "Virtual Machines"));

    EXPECT_EQ(run(sc::removeCheckpoint("Web01", "tolm-backup-1-20250802_140509")).exit, 0);
    EXPECT_EQ(vm("Web01")["checkpoints"], Json::array({"admin's"}));
    // Gone: removing or exporting it again fails as Hyper-V does.
    SimRun again = run(sc::removeCheckpoint("Web01", "tolm-backup-1-20250802_140509"));
    EXPECT_EQ(again.exit, 1);
    EXPECT_NE(again.err.find("Unable to find a snapshot matching the given criteria."),
              std::string::npos);
    EXPECT_EQ(tolm::errorRecordMessage(again.err),
              "Remove-VMSnapshot : Unable to find a snapshot matching the given criteria.");
    EXPECT_EQ(run(sc::exportCheckpoint("Web01", "nope", (exports() / "y").string())).exit, 1);
    EXPECT_FALSE(fs::exists(exports() / "y"));
}

// Every way the outage can fail names its step, and the VM runs again once it
// was turned off.
TEST_F(HyperVSim, CheckpointOutageNamesTheFailedStepAndStartsTheVmAgain) {
    struct Case {
        const char* what;
        Json vm;
        Json failures;
        std::string message;  // the record's message
        std::string after;    // the VM's state afterwards
        Json checkpoints = Json::array();
    };
    const std::vector<Case> cases = {
        {"disabled", Json::parse(R"({"checkpoints_disabled": true})"), Json::array(),
         "The checkpoint failed: Checkpoint operation failed. Checkpoints have been disabled.",
         "Running"},
        {"checkpoint entry", Json::object(),
         Json::parse(R"([{"command": "checkpoint", "message": "no room"}])"),
         "The checkpoint failed: no room", "Running"},
        {"shutdown refused", Json::object(),
         Json::parse(R"([{"command": "shutdown", "message": "refused"}])"),
         "The shutdown failed: refused", "Running"},
        {"shutdown turns off", Json::object(),
         Json::parse(R"([{"command": "shutdown", "message": "hung", "turns_off": true}])"),
         "The shutdown failed: hung", "Running"},
        {"never off", Json::parse(R"({"never_off": true})"), Json::array(),
         "The wait until off failed: VM did not turn off within 1 seconds", "Stopping"},
        {"start fails", Json::object(),
         Json::parse(R"([{"command": "start", "message": "no memory"}])"),
         "The start failed: no memory", "Off", Json::array({"cp"})},
    };
    for (const Case& c : cases) {
        Json v = {{"name", "Web01"}, {"state", "Running"}};
        v.update(c.vm);
        writeHost({{"vms", {v}}, {"failures", c.failures}, {"sleep_scale", 0}});
        SimRun r = run(sc::checkpointOutage("Web01", "cp", seconds(1)));
        EXPECT_EQ(r.exit, 1) << c.what;
        EXPECT_TRUE(tolm::errorRecordMessage(r.err).starts_with(c.message))
            << c.what << ": " << r.err;
        EXPECT_EQ(vm("Web01")["state"], c.after) << c.what;
        EXPECT_EQ(vm("Web01").value("checkpoints", Json::array()), c.checkpoints) << c.what;
    }
}

// Each invocation waits powershell_start_seconds before it does anything.
TEST_F(HyperVSim, PowerShellStartTimeDelaysEveryRun) {
    writeHost(Json::parse(R"({"vms": [{"name": "Web01"}], "powershell_start_seconds": 0.3})"));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(stateOf("Web01"), "Off\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    writeHost(Json::parse(R"({"powershell_start_seconds": -1})"));
    EXPECT_EQ(run(sc::vmList()).exit, 1);
    writeHost(Json::parse(R"({"vms": [{"name": "A", "checkpoints": "x"}]})"));
    EXPECT_EQ(run(sc::vmList()).exit, 1);
}

// The restore's scripts: each fails as its failure entry says, with the
// cmdlet's record and nothing changed; the import copies, never moves.
TEST_F(HyperVSim, RestoreScriptsFailAsInjectedAndImportOnlyCopies) {
    writeHost(
        {{"vms", Json::array({{{"name", "Web01"}, {"switch", "LAN"}}})}, {"switches", {"LAN"}}});
    ASSERT_EQ(run(sc::exportVM("Web01", exports().string())).exit, 0);
    fs::path config;
    for (const auto& e : fs::directory_iterator(exports() / "Web01" / "Virtual Machines"))
        config = e.path();
    const std::string disk = (exports() / "Web01" / "Virtual Hard Disks" / "Web01.vhdx").string();
    const sc::RestoreDestination to{(root_ / "to").string(), (root_ / "to" / "V").string()};
    const Json healthy = host();
    const std::string id = "0a1b2c3d-0000-4000-8000-123456789abc";
    struct Case {
        const char* command;
        const char* vm;
        std::string script;
        const char* cmdlet;
    } cases[] = {
        {"vmhost", nullptr, sc::vmHostPaths(), "Get-VMHost : "},
        {"test_vhd", "Web01.vhdx", sc::testVHD(disk), "Test-VHD : "},
        {"compare", "Web01", sc::compareVM(config.string(), std::nullopt), "Compare-VM : "},
        {"import", "Web01", sc::importVMCopy(config.string(), to), "Import-VM : "},
        {"rename", "New", sc::renameVM(id, "New"), "Rename-VM : "},
        {"remove", id.c_str(), sc::removeVM(id), "Remove-VM : "},
        {"count", "Web01", sc::vmNameCount("Web01"), "Get-VM : "},
    };
    for (const Case& c : cases) {
        Json h = healthy;
        Json failure = {{"command", c.command}, {"message", "boom"}, {"exit", 4}};
        if (c.vm != nullptr) failure["vm"] = c.vm;
        h["failures"] = Json::array({failure});
        writeHost(h);
        SimRun r = run(c.script);
        EXPECT_EQ(r.exit, 4) << c.command;
        EXPECT_NE(r.err.find(std::string(c.cmdlet) + "boom"), std::string::npos)
            << c.command << "\n"
            << r.err;
        EXPECT_EQ(host()["vms"], healthy["vms"]) << c.command;
    }
    EXPECT_FALSE(fs::exists(root_ / "to"));

    writeHost(healthy);
    const std::string before = readFile(disk);
    SimRun imported = run(sc::importVMCopy(config.string(), to));
    ASSERT_EQ(imported.exit, 0) << imported.err;
    const std::string newId = crlfLines(imported.out).at(0);
    EXPECT_EQ(run(sc::renameVM(newId, "New")).exit, 0);
    EXPECT_EQ(vm("New")["state"], "Off");
    EXPECT_EQ(vm("New")["switch"], "LAN");
    EXPECT_EQ(readFile(root_ / "to" / "V" / "Web01.vhdx"), before);
    EXPECT_EQ(readFile(disk), before);
    EXPECT_EQ(run(sc::vmNameCount("new")).out, "1\r\n");
    EXPECT_EQ(run(sc::removeVM(newId)).exit, 0);
    EXPECT_EQ(vm("New"), Json());
}
