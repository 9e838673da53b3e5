// Three-way merge of job states, used when the jobs file changed under a
// process between its last read (or write) and its next save or reload.
//
// mergeJobs(base, mine, theirs):
//   base   - what this process last read from or wrote to the file;
//   mine   - this process's state now (base plus its unsaved changes);
//   theirs - what is in the file now (base plus other processes' changes).
// The result is theirs with this process's changes applied. The contract:
//
//  1. Jobs are matched by JobID. When a list holds one JobID several times,
//     the n-th occurrence in one list matches the n-th in another.
//  2. A job in all three: each field takes mine when this process changed it
//     (mine != base), otherwise theirs. This is how the service's LastBackup
//     stamp and a console's schedule edit of the same job both survive.
//  3. A job this process removed (in base and theirs, not in mine) is removed.
//  4. A job removed on disk (in base, not in theirs) stays removed, even when
//     this process changed it: a removed job must not come back and be
//     scheduled again.
//  5. A JobID whose job has another VMName on disk than in base names a
//     different job: the JobID was freed and handed out again by another
//     process. The base job counts as removed on disk (rule 4) and the disk's
//     job as added on disk (rule 6), so a stamp or edit of the old job never
//     lands on the new one.
//  6. A job added on disk (in theirs, not in base) is kept, in theirs' order.
//  7. A job this process added (in mine, not in base) is appended after
//     theirs' jobs, in mine's order.
//  8. A job added on both sides under the same JobID: identical content is
//     one job. Different content is a conflict: the disk's job keeps the
//     JobID (another process has announced it and may be scheduling it) and
//     this process's job gets a fresh JobID, nextJobID over the merged list,
//     in mine's order. Each such change is listed in `renumbered` as
//     (old JobID, new JobID).
//  9. backupFolder: mine when this process changed it, otherwise theirs.
// 10. listCreated: mine when this process changed it, otherwise theirs; and
//     true whenever the merged list is not empty.
//
// The order of the result is theirs' order with rules 2-5 applied, then the
// additions of rule 7. When mine equals base the result is theirs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/job.h"

namespace tolm {

struct MergeResult {
    JobsState state;
    std::vector<std::pair<std::string, std::string>> renumbered;  // (old JobID, new JobID)
};

// `theirs` is taken by value: a caller that no longer needs it moves it in.
MergeResult mergeJobs(const JobsState& base, const JobsState& mine, JobsState theirs);

}  // namespace tolm
