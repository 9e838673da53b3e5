// The jobs file's text: encoding a JobsConfig and reading the two forms the
// file may have. Pure functions; no file access.
//
// Written form (byte for byte what encodeJobsFile returns):
//
//   {
//     "config": {
//       "backupFolder": "D:\\Backups"
//     },
//     "jobs": [
//       {
//         "job_id": "1",
//         "vm_name": "web \u0026 mail",
//         "schedule": "daily",
//         "time": "02:00",
//         "day": "",
//         "date": "",
//         "last_backup": "Never",
//         "enabled": true
//       }
//     ]
//   }
//
// with no line end after the last brace. An empty list is "jobs": [], a list
// that was never created "jobs": null. Texts are escaped as standard JSON
// with "\"", "\\", "\n", "\r", "\t", every other character below U+0020 as
// \u00xx (lower-case hex), "<", ">", "&" as \u003c, \u003e, \u0026, and
// U+2028/U+2029 as \u2028/\u2029; other characters, non-ASCII included, are
// written as they are, and every byte that is not part of valid UTF-8 is
// written as \ufffd.
//
// Reading. The full form is an object with "config" (an object with
// "backupFolder") and "jobs" (an array of job objects); the legacy form is a
// bare array of job objects. Rules for both:
//  - keys match fields without regard to letter case; keys that match no
//    field are ignored, whatever their value;
//  - members are applied in the order they appear, so when several keys match
//    one field the last one wins; null leaves a text or true/false field as it
//    is (empty/false when nothing set it), a null "jobs" makes the list
//    "never created" again, and a null array element is an empty job;
//  - a value of the wrong JSON type for a known key fails the reading, with a
//    message naming the job and the key;
//  - bytes that are not valid UTF-8 read as U+FFFD; a UTF-8 byte order mark
//    at the start is skipped; a document nested deeper than 1000 levels fails;
//  - the document "null" reads in the full form as an empty JobsConfig.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/job.h"

namespace tolm {

std::string encodeJobsFile(const JobsConfig& config);
// The same for a process's state: the list is written as null when it was
// never created and is empty.
std::string encodeJobsFile(const JobsState& state);

// The full form.
Result<JobsConfig> decodeJobsFull(std::string_view text);
// The legacy form: a bare array of jobs.
Result<std::vector<Job>> decodeJobsLegacy(std::string_view text);

struct JobsFileContent {
    JobsConfig config;    // for the legacy form: the jobs, config left empty
    bool legacy = false;  // read in the legacy form (no backup folder in it)
};

// The full form, else the legacy form; the error is the legacy reading's.
Result<JobsFileContent> decodeJobsFile(std::string_view text);

}  // namespace tolm
