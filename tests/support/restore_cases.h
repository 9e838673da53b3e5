// The scenarios of -verify and -restore that the Linux and the Wine
// black-box tests share: a job of VM1 backed up into a folder of the
// sandbox, a host whose default folders and switches lie in the sandbox too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace tolm::test {

class RestoreCases {
  public:
    using Run = std::function<RunResult(const std::vector<std::string>&)>;
    using Native = std::function<std::string(const fs::path&)>;

    RestoreCases(fs::path dir, SimHost& host, Run run, Native native)
        : dir_(std::move(dir)), host_(host), run_(std::move(run)), native_(std::move(native)) {}

    fs::path backups() const { return dir_ / "bk"; }
    fs::path vmDefault() const { return dir_ / "hv" / "vms"; }
    fs::path vhdDefault() const { return dir_ / "hv" / "vhds"; }

    // jobs.cfg with job 1 of VM1 (checksums on when `verify`), and the host
    // with VM1 connected to switch LAN, which the host has.
    void setUp(const fs::path& jobsFile, bool verify = false) {
        nlohmann::json job = {{"job_id", "1"},          {"vm_name", "VM1"}, {"schedule", "daily"},
                              {"time", "02:00"},        {"day", ""},        {"date", ""},
                              {"last_backup", "Never"}, {"enabled", true}};
        nlohmann::json config = {{"backupFolder", native_(backups())}};
        if (verify) config["verifyBackups"] = true;
        writeFile(
            jobsFile,
            nlohmann::json{{"config", config}, {"jobs", nlohmann::json::array({job})}}.dump(2));
        host_.write({{"vms", nlohmann::json::array({{{"name", "VM1"},
                                                     {"state", "Running"},
                                                     {"id", "11111111-2222-3333-4444-555555555555"},
                                                     {"switch", "LAN"}}})},
                     {"switches", {"LAN"}},
                     {"virtual_machine_path", native_(vmDefault())},
                     {"virtual_hard_disk_path", native_(vhdDefault())}});
    }

    // Backs VM1 up; gives the export folder.
    fs::path backUp() {
        RunResult r = run_({"-start", "1"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& e : fs::directory_iterator(backups()))
            if (e.is_directory()) return e.path();
        ADD_FAILURE() << "no export folder";
        return {};
    }

    // Every file below `folder` with its bytes.
    static std::map<std::string, std::string> contents(const fs::path& folder) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file())
                out[fs::relative(e.path(), folder).generic_string()] = readFile(e.path());
        return out;
    }

    static fs::path only(const fs::path& folder) {
        for (const auto& e : fs::directory_iterator(folder)) return e.path();
        return {};
    }

    const nlohmann::json* vm(const std::string& name) const {
        static nlohmann::json found;
        const nlohmann::json host = host_.read();
        for (const auto& v : host["vms"])
            if (v["name"] == name) {
                found = v;
                return &found;
            }
        return nullptr;
    }

    int count(const std::string& needle) const {
        int n = 0;
        for (const auto& s : host_.scripts())
            if (s.find(needle) != std::string::npos) ++n;
        return n;
    }

    // Back up, verify (0), restore as a new name: a new VM, Off, its disk in
    // the destination, the backup unchanged byte for byte.
    void roundTrip() {
        const fs::path exported = backUp();
        const auto before = contents(exported);
        ASSERT_FALSE(before.empty());

        RunResult v = run_({"-verify", "1"});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_NE(v.out.find("Verdict: restorable\n"), std::string::npos) << v.out;

        RunResult r = run_({"-restore", "1", "-as", "VM1 restored"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const nlohmann::json* restored = vm("VM1 restored");
        ASSERT_NE(restored, nullptr) << host_.read().dump(2);
        EXPECT_EQ((*restored)["state"], "Off");
        EXPECT_NE((*restored)["id"], "11111111-2222-3333-4444-555555555555");
        EXPECT_EQ((*restored)["switch"], "LAN");
        const std::string id = (*restored)["id"].get<std::string>();
        std::string lowerId = id;
        std::transform(lowerId.begin(), lowerId.end(), lowerId.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_NE(r.out.find("VM 'VM1 restored' restored from"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(lowerId), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_regular_file(vhdDefault() / "VM1 restored" / "VM1.vhdx"));
        EXPECT_TRUE(fs::is_directory(vmDefault() / "VM1 restored" / "Virtual Machines"));
        EXPECT_EQ(contents(exported), before);  // the backup is read, never changed
        EXPECT_EQ(vm("VM1")->at("state"), "Running");
        EXPECT_EQ(count("-Register"), 0);
    }

    // Damage to the newest backup: -verify exits 1 and names the file.
    void damage() {
        const fs::path exported = backUp();
        const fs::path disk = exported / "VM1" / "Virtual Hard Disks" / "VM1.vhdx";
        const fs::path config = only(exported / "VM1" / "Virtual Machines");
        struct Case {
            const char* name;
            std::function<void()> apply;
            std::function<void()> undo;
            fs::path named;
        };
        const std::string diskBytes = readFile(disk);
        const std::string configBytes = readFile(config);
        const nlohmann::json healthy = host_.read();
        const fs::path outside = dir_ / "outside.vhdx";
        Case cases[] = {
            {"a flipped byte",
             [&] {
                 std::string b = diskBytes;
                 b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x01);
                 writeFile(disk, b);
             },
             [&] { writeFile(disk, diskBytes); }, disk},
            {"a missing file", [&] { fs::remove(config); }, [&] { writeFile(config, configBytes); },
             config},
            // What the link leads to is read at most, never changed.
            {"a link in place of the disk",
             [&] {
                 writeFile(outside, diskBytes);
                 fs::remove(disk);
                 fs::create_symlink(outside, disk);
             },
             [&] {
                 fs::remove(disk);
                 EXPECT_EQ(readFile(outside), diskBytes);
                 writeFile(disk, diskBytes);
             },
             disk},
            {"a failing Test-VHD",
             [&] {
                 nlohmann::json h = healthy;
                 h["failures"] = {{{"command", "test_vhd"}, {"vm", "VM1.vhdx"}}};
                 host_.write(h);
             },
             [&] { host_.write(healthy); }, disk},
        };
        for (const Case& c : cases) {
            c.apply();
            RunResult v = run_({"-verify", "1"});
            EXPECT_EQ(v.status, 1) << c.name << "\n" << v.out << v.err;
            EXPECT_NE(v.out.find(native_(c.named)), std::string::npos)
                << c.name << ": " << native_(c.named) << "\n"
                << v.out;
            EXPECT_NE(v.out.find("Verdict: not restorable"), std::string::npos) << v.out;
            c.undo();
        }
        RunResult v = run_({"-verify", "1"});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }

    // A host without the VM's switch: -dry-run changes nothing; the restore
    // disconnects the adapter and says so.
    void missingSwitch() {
        const fs::path exported = backUp();
        nlohmann::json h = host_.read();
        h["switches"] = nlohmann::json::array();
        host_.write(h);
        const nlohmann::json before = host_.read();

        RunResult v = run_({"-verify", "1", "-from", native_(exported)});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_NE(v.out.find("Verdict: restorable after changes"), std::string::npos) << v.out;

        const fs::path to = dir_ / "restored here";
        RunResult d = run_({"-restore", "1", "-as", "Copy", "-to", native_(to), "-dry-run"});
        EXPECT_EQ(d.status, 0) << d.out << d.err;
        EXPECT_NE(d.out.find("Could not find Ethernet switch 'LAN'."), std::string::npos) << d.out;
        EXPECT_NE(d.out.find("Dry run: nothing was changed."), std::string::npos) << d.out;
        EXPECT_EQ(host_.read(), before);
        EXPECT_FALSE(fs::exists(to));
        EXPECT_EQ(count("Import-VM"), 0);

        RunResult r = run_({"-restore", "1", "-as", "Copy", "-to", native_(to)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("network adapter was disconnected"), std::string::npos) << r.out;
        const nlohmann::json* copy = vm("Copy");
        ASSERT_NE(copy, nullptr);
        EXPECT_FALSE(copy->contains("switch"));
        EXPECT_EQ((*copy)["state"], "Off");
        EXPECT_TRUE(fs::is_regular_file(to / "Virtual Hard Disks" / "VM1.vhdx"));
    }

    // A VM of the target name exists: refused before any Import-VM; the
    // same for a destination that holds files.
    void existingName() {
        backUp();
        RunResult r = run_({"-restore", "1"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("a VM named 'VM1' already exists on this host"), std::string::npos)
            << r.out;
        const fs::path busy = dir_ / "busy";
        writeFile(busy / "keep.txt", "mine");
        RunResult b = run_({"-restore", "1", "-as", "Other", "-to", native_(busy)});
        EXPECT_EQ(b.status, 1) << b.out << b.err;
        EXPECT_NE(b.out.find("already holds files"), std::string::npos) << b.out;
        EXPECT_EQ(readFile(busy / "keep.txt"), "mine");
        EXPECT_EQ(count("Import-VM"), 0);
        EXPECT_EQ(vm("Other"), nullptr);
    }

  private:
    fs::path dir_;
    SimHost& host_;
    Run run_;
    Native native_;
};

}  // namespace tolm::test
