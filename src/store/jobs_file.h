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
// with no line end after the last brace. Optional settings follow the members
// above, each only when it is set: "keepBackups" (a whole number) and
// "catchUpMissed" (true/false) and "verifyBackups" (true/false) after
// "backupFolder", in that order; "keep_backups" (a whole number),
// "backup_mode" (text), "last_failure" (text) and "verify_backups"
// (true/false) after "enabled".
// An empty list is "jobs": [], a list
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
//  - a value of the wrong JSON type for a known key fails the reading; so
//    does a "keep_backups" or "keepBackups" that is not a whole number from 0
//    to 2147483647. The message names where the value stands ("config", or
//    the job's entry and, wherever "job_id" stands in the job, its JobID),
//    the key as written, what the value must be and the value itself (a
//    string quoted and cut after 40 bytes; an array or object by its kind):
//      "jobs" entry 2 (JobID: 7): "keep_backups" must be a whole number
//      from 0 to 2147483647, not -1
//    A file whose document is an object is read in the full form only, and
//    its error is the full reading's;
//  - bytes that are not valid UTF-8 read as U+FFFD; a UTF-8 byte order mark
//    at the start is skipped; a document nested deeper than 1000 levels fails;
//  - the document "null" reads in the full form as an empty JobsConfig.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/job.h"

namespace tolm {

// The message of a jobs file at `path` that cannot be read as one, for the
// log, the console and the event log: "jobs file <path>: <reason>".
std::string jobsFileErrorText(std::string_view path, std::string_view reason);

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

// The full form, else the legacy form. The error is the legacy reading's when
// the document is an array, the full reading's otherwise.
Result<JobsFileContent> decodeJobsFile(std::string_view text);

// decodeJobsFile with the quick reader left out: the library's parser reads
// every text. The two agree on every input, result and error text alike;
// this is the reference that agreement is checked against.
Result<JobsFileContent> decodeJobsFileByLibrary(std::string_view text);

// How a caller that holds a large text only to have it read gets its memory
// back while it is read: `done(n)` says that the reading is through with the
// first n bytes of the text and never looks at them again, so the caller may
// discard them. It is called between jobs, once every `step` bytes or more,
// each time with a larger n.
struct TextRelease {
    std::function<void(size_t)> done;
    size_t step = 256 * 1024;
};

// decodeJobsFile, giving the text back as it is read. nullopt when the text
// was partly given back and then turned out to need a second reading from
// the start (a document the quick reader does not take: a syntax error, a
// number with a fraction or of many digits): the caller then decodes an
// intact copy of the text with decodeJobsFile. Text that is not valid UTF-8
// is read from a repaired copy, and none of it is given back.
std::optional<Result<JobsFileContent>> decodeJobsFile(std::string_view text,
                                                      const TextRelease& release);

}  // namespace tolm
