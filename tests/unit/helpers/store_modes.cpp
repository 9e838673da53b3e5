// Modes that drive the job store from a process of their own, for the crash
// and cross-process tests of the jobs file.
#include <cstdio>
#include <string>

#include "modes.h"
#include "store/job_store.h"
#include "util/log.h"

namespace tolm::helpers {

namespace {

Job newJob(const std::string& id, const std::string& vm) {
    Job j;
    j.JobID = id;
    j.VMName = vm;
    j.Schedule = "daily";
    j.Time = "02:00";
    j.LastBackup = "Never";
    return j;
}

std::optional<Job> findByVM(const JobStore& store, const std::string& vm) {
    for (const auto& j : store.jobs()) {
        if (j.VMName == vm) return j;
    }
    return std::nullopt;
}

bool save(JobStore& store) {
    if (auto s = store.saveJobs(); !s) {
        std::fprintf(stderr, "save failed: %s\n", s.error().message.c_str());
        return false;
    }
    return true;
}

}  // namespace

// args: <jobs file>. Every save writes a complete, self-consistent version:
// each job's VMName is "vm-<JobID>" and all jobs carry the same LastBackup
// "round-<n>". The list grows to 40 jobs, then shrinks from the front, so
// the file's size keeps changing. Writes "saved" to standard output once,
// after the first save. Runs until killed.
int modeStoreSaveLoop(const Args& args) {
    if (args.size() != 1) return 2;
    Logger::instance().setFile(nullptr);
    JobStore store;
    store.setPaths(args[0], "/default");
    (void)store.loadJobs();
    for (long round = 0;; ++round) {
        store.update([&](JobsState& s) {
            if (s.jobList.size() < 40 && round % 50 < 40) {
                std::string id = nextJobID(s.jobList);
                s.jobList.push_back(newJob(id, "vm-" + id));
            } else if (!s.jobList.empty()) {
                s.jobList.erase(s.jobList.begin());
            }
            s.listCreated = true;
            for (auto& j : s.jobList) j.LastBackup = "round-" + std::to_string(round);
        });
        if (!save(store)) return 3;
        if (round == 0) {
            std::fputs("saved\n", stdout);
            std::fflush(stdout);
        }
    }
}

// args: <jobs file> <tag> <count> [reload]. For i in 0..count-1: adds a job
// for VM "<tag>-<i>" and saves; stamps its LastBackup "<tag>-stamp-<i>"
// (finding it by VM name, since a save may have renumbered it) and saves;
// when i % 3 == 2 removes the job of "<tag>-<i-2>" and saves. With "reload"
// it also reloads the file every fifth round, as the service's monitor does.
// The jobs of "<tag>-<i>" left at the end are those with i % 3 != 0 or
// i + 2 >= count, each stamped.
int modeStoreChurn(const Args& args) {
    if (args.size() < 3) return 2;
    Logger::instance().setFile(nullptr);
    const std::string& tag = args[1];
    const int count = std::stoi(args[2]);
    const bool reload = args.size() > 3 && args[3] == "reload";
    JobStore store;
    store.setPaths(args[0], "/default");
    (void)store.loadJobs();
    for (int i = 0; i < count; ++i) {
        const std::string vm = tag + "-" + std::to_string(i);
        store.addJob(newJob(store.getNextJobID(), vm));
        if (!save(store)) return 3;
        auto added = findByVM(store, vm);
        if (!added) {
            std::fprintf(stderr, "job %s lost after its save\n", vm.c_str());
            return 4;
        }
        store.stampLastBackup(added->JobID, tag + "-stamp-" + std::to_string(i));
        if (!save(store)) return 3;
        if (i % 3 == 2) {
            auto old = findByVM(store, tag + "-" + std::to_string(i - 2));
            if (!old) {
                std::fprintf(stderr, "job %s-%d lost before its removal\n", tag.c_str(), i - 2);
                return 4;
            }
            store.removeJob(old->JobID);
            if (!save(store)) return 3;
        }
        if (reload && i % 5 == 4) {
            if (auto s = store.loadJobs(); !s) {
                std::fprintf(stderr, "reload failed: %s\n", s.error().message.c_str());
                return 3;
            }
        }
    }
    return 0;
}

}  // namespace tolm::helpers
