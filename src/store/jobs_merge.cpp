#include "store/jobs_merge.h"

#include <map>
#include <set>
#include <utility>

namespace tolm {

namespace {

using Key = std::pair<std::string, int>;  // JobID and its occurrence within the list

std::vector<Key> keysOf(const std::vector<Job>& jobs) {
    std::map<std::string, int> seen;
    std::vector<Key> keys;
    keys.reserve(jobs.size());
    for (const auto& j : jobs) keys.emplace_back(j.JobID, seen[j.JobID]++);
    return keys;
}

std::map<Key, size_t> indexOf(const std::vector<Key>& keys) {
    std::map<Key, size_t> idx;
    for (size_t i = 0; i < keys.size(); ++i) idx.emplace(keys[i], i);
    return idx;
}

template <class T>
const T& pick(const T& base, const T& mine, const T& theirs) {
    return mine != base ? mine : theirs;
}

Job mergeFields(const Job& base, const Job& mine, const Job& theirs) {
    Job j;
    j.JobID = theirs.JobID;
    j.VMName = pick(base.VMName, mine.VMName, theirs.VMName);
    j.Schedule = pick(base.Schedule, mine.Schedule, theirs.Schedule);
    j.Time = pick(base.Time, mine.Time, theirs.Time);
    j.Day = pick(base.Day, mine.Day, theirs.Day);
    j.Date = pick(base.Date, mine.Date, theirs.Date);
    j.LastBackup = pick(base.LastBackup, mine.LastBackup, theirs.LastBackup);
    j.Enabled = pick(base.Enabled, mine.Enabled, theirs.Enabled);
    j.KeepBackups = pick(base.KeepBackups, mine.KeepBackups, theirs.KeepBackups);
    j.BackupMode = pick(base.BackupMode, mine.BackupMode, theirs.BackupMode);
    j.LastFailure = pick(base.LastFailure, mine.LastFailure, theirs.LastFailure);
    j.VerifyBackups = pick(base.VerifyBackups, mine.VerifyBackups, theirs.VerifyBackups);
    return j;
}

// True when the three lists hold the same JobIDs in the same order: then the
// n-th job of each matches the n-th of the others, nothing was added or
// removed, and the rules reduce to a merge position by position.
bool sameJobIDs(const std::vector<Job>& a, const std::vector<Job>& b, const std::vector<Job>& c) {
    if (a.size() != b.size() || a.size() != c.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].JobID != b[i].JobID || a[i].JobID != c[i].JobID) return false;
    }
    return true;
}

}  // namespace

MergeResult mergeJobs(const JobsState& base, const JobsState& mine, JobsState theirs) {
    if (mine == base) return {std::move(theirs), {}};

    const auto& b = base.jobList;
    const auto& m = mine.jobList;
    const auto& t = theirs.jobList;

    MergeResult r;
    r.state.backupFolder = pick(base.backupFolder, mine.backupFolder, theirs.backupFolder);
    r.state.keepBackups = pick(base.keepBackups, mine.keepBackups, theirs.keepBackups);
    r.state.catchUpMissed = pick(base.catchUpMissed, mine.catchUpMissed, theirs.catchUpMissed);
    r.state.verifyBackups = pick(base.verifyBackups, mine.verifyBackups, theirs.verifyBackups);
    if (sameJobIDs(b, m, t)) {
        // Rules 2 and 5 only: a job whose VMName changed on disk is the
        // disk's new job and this process's change of the old one is dropped.
        std::vector<Job>& out = r.state.jobList;
        out.reserve(t.size());
        for (size_t i = 0; i < t.size(); ++i) {
            if (b[i].VMName == t[i].VMName && !(m[i] == b[i]))
                out.push_back(mergeFields(b[i], m[i], t[i]));
            else
                out.push_back(t[i]);
        }
        r.state.listCreated =
            pick(base.listCreated, mine.listCreated, theirs.listCreated) || !out.empty();
        return r;
    }

    const auto bk = keysOf(b), mk = keysOf(m), tk = keysOf(t);
    const auto bi = indexOf(bk), mi = indexOf(mk);

    std::vector<Job> out;
    std::set<Key> addedBothIdentical;  // mine's additions already present as theirs' job
    std::set<Key> conflicting;         // mine's additions whose JobID theirs took
    for (size_t j = 0; j < t.size(); ++j) {
        const Key& k = tk[j];
        auto inBase = bi.find(k);
        if (inBase != bi.end() && b[inBase->second].VMName == t[j].VMName) {
            auto inMine = mi.find(k);
            if (inMine == mi.end()) continue;  // removed by this process
            out.push_back(mergeFields(b[inBase->second], m[inMine->second], t[j]));
            continue;
        }
        // Added on disk (or the JobID now names another VM's job).
        out.push_back(t[j]);
        if (inBase != bi.end()) continue;
        if (auto inMine = mi.find(k); inMine != mi.end()) {
            if (m[inMine->second] == t[j])
                addedBothIdentical.insert(k);
            else
                conflicting.insert(k);
        }
    }

    std::vector<size_t> toRenumber;  // positions in `out`
    for (size_t i = 0; i < m.size(); ++i) {
        const Key& k = mk[i];
        if (bi.count(k) != 0 || addedBothIdentical.count(k) != 0) continue;
        if (conflicting.count(k) != 0) toRenumber.push_back(out.size());
        out.push_back(m[i]);
    }

    for (size_t pos : toRenumber) {
        std::string fresh = nextJobID(out);
        r.renumbered.emplace_back(out[pos].JobID, fresh);
        out[pos].JobID = std::move(fresh);
    }

    r.state.listCreated =
        pick(base.listCreated, mine.listCreated, theirs.listCreated) || !out.empty();
    r.state.jobList = std::move(out);
    return r;
}

}  // namespace tolm
