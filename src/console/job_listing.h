// The job table of `tolm -lb`.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "console/console_context.h"

namespace tolm {

// Reads the jobs file named by the context's store (not the in-memory list)
// and prints the table of jobs with a status word per job and a footer, or
// one line saying why there is none.
void listBackups(ConsoleContext& ctx);

// The same table for a run that has just loaded the jobs file into the
// context's store: lists the list that load read, without reading and
// decoding the file a second time. When the store holds no successful load
// it falls back to listBackups, which reports why the file cannot be listed.
// REQUIRES: the store's list is still what its last loadJobs read.
void listLoadedBackups(ConsoleContext& ctx);

// The next run of a job at a time, if it has one (schedule/next_run.h; the
// caller wires it, since the schedule layer lies beside this one).
using NextRunFunction = std::function<std::optional<SystemTime>(const Job&, SystemTime)>;

// `tolm -lb -json`: the jobs that the context's store loaded as one JSON
// document, with the columns of -lb (the same status word, day/date and
// last backup texts, uncut) and the job's last failure, last run and its
// outcome ("success", "failure", null when it never ran), next run (null for
// a disabled job), backup mode and number of backups kept:
//   {"jobs": [{"job_id": ..., ...}], "total": n, "enabled": n, "active": n}
// A missing jobs file lists no jobs. A file that cannot be read prints
// {"error": "jobs file <path>: <reason>"} and gives false.
bool listLoadedBackupsJson(ConsoleContext& ctx, const NextRunFunction& nextRun);

// The -lb columns of a job: its status word ("Inactive", "Active
// (HH:MM:SS)" while this process backs it up, "Scheduled" before its first
// backup, else "Completed"), its Day/Date cell and its Last Backup cell.
std::string jobStatusWord(const Job& job, const std::map<std::string, SystemTime>& active,
                          SystemTime now);
std::string dayDateCell(const Job& job);
std::string lastBackupCell(const Job& job);

// "success" when the job's last run succeeded (its last_backup is later
// than its last_failure), "failure" when it failed (last_failure the later,
// or both in the same second), nullopt when it never ran.
std::optional<std::string> lastRunOutcome(const Job& job);

// Table cell helpers. Texts are measured and cut in bytes of their UTF-8
// form, but a cut never splits a character; widths count characters.

// `text` when it is at most `maxBytes` long, otherwise its first
// `maxBytes - 3` bytes (fewer when that would split a character) and "...".
std::string shortenCell(std::string_view text, size_t maxBytes);
// `text` filled with spaces on the right to `width` characters.
std::string padCell(std::string_view text, size_t width);

}  // namespace tolm
