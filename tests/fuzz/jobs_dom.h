// A reading of the jobs file of its own, for the fuzz targets to hold the
// program's readers against: nlohmann's DOM parses the text, and the rules
// of the jobs file (store/jobs_file.h) are applied to the tree, member by
// member in the order they appear.
//
// It leaves out what it does not model: text the DOM does not parse (a
// syntax error, bytes that are not valid UTF-8), a key that is not ASCII
// (the program folds a few non-ASCII letters), a key twice in one object
// (the DOM keeps only one of them) and nesting near the program's limit of
// 1000 levels. domReading() is nullopt for those. Its error texts are a
// reminder of what failed, not the program's wording, which names the job
// and the wrong value: only whether a file reads, and what it holds, are
// compared.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "store/jobs_file.h"

namespace tolm::fuzz {

namespace dom {

using Json = nlohmann::ordered_json;

inline std::string kind(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "true/false";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "an array";
    return "an object";
}

inline bool sameKey(std::string_view key, std::string_view lower) {
    if (key.size() != lower.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

constexpr const char* kCount = "a whole number from 0 to 2147483647";

// A whole number from 0 to INT_MAX, else nullopt.
inline std::optional<int> count(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(INT_MAX)) return static_cast<int>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= INT_MAX) return static_cast<int>(n);
    }
    return std::nullopt;
}

// One element of a job list; an error message (after `where`) or "".
inline std::string readJob(const Json& element, const std::string& where, Job& job) {
    if (element.is_null()) return "";
    if (!element.is_object()) return where + "must be a job object, not " + kind(element);
    static const char* const kText[] = {"job_id", "vm_name", "schedule",   "time",
                                        "day",    "date",    "last_backup"};
    std::string* const texts[] = {&job.JobID, &job.VMName, &job.Schedule,  &job.Time,
                                  &job.Day,   &job.Date,   &job.LastBackup};
    for (const auto& [key, value] : element.items()) {
        auto wrong = [&](const char* rule) {
            return fmt::format("{}\"{}\" must be {}, not {}", where, key, rule, kind(value));
        };
        bool known = false;
        for (size_t f = 0; f < std::size(kText); ++f) {
            if (!sameKey(key, kText[f])) continue;
            known = true;
            if (value.is_null()) break;
            if (!value.is_string()) return wrong("a string");
            *texts[f] = value.get<std::string>();
        }
        if (known) continue;
        if (sameKey(key, "enabled")) {
            if (value.is_boolean())
                job.Enabled = value.get<bool>();
            else if (!value.is_null())
                return wrong("true or false");
        } else if (sameKey(key, "keep_backups")) {
            if (value.is_number()) {
                auto n = count(value);
                if (!n) return fmt::format("{}\"{}\" must be {}", where, key, kCount);
                job.KeepBackups = *n;
            } else if (!value.is_null()) {
                return wrong(kCount);
            }
        } else if (sameKey(key, "backup_mode")) {
            if (value.is_string())
                job.BackupMode = value.get<std::string>();
            else if (!value.is_null())
                return wrong("a string");
        } else if (sameKey(key, "last_failure")) {
            if (value.is_string())
                job.LastFailure = value.get<std::string>();
            else if (!value.is_null())
                return wrong("a string");
        } else if (sameKey(key, "verify_backups")) {
            if (value.is_boolean())
                job.VerifyBackups = value.get<bool>();
            else if (!value.is_null())
                return wrong("true or false");
        }
    }
    return "";
}

// A job list; an error message or "".
inline std::string readJobs(const Json& list, bool legacy, const std::string& listKey,
                            std::vector<Job>& jobs) {
    for (const Json& element : list) {
        jobs.emplace_back();
        const std::string where = legacy ? fmt::format("job entry {}: ", jobs.size())
                                         : fmt::format("\"{}\" entry {}: ", listKey, jobs.size());
        if (auto e = readJob(element, where, jobs.back()); !e.empty()) return e;
    }
    return "";
}

// The full form of an object; false when it does not read.
inline bool readFull(const Json& root, JobsConfig& out) {
    for (const auto& [key, value] : root.items()) {
        if (sameKey(key, "config")) {
            if (value.is_null()) continue;
            if (!value.is_object()) return false;
            for (const auto& [name, v] : value.items()) {
                if (v.is_null()) continue;
                if (sameKey(name, "backupfolder")) {
                    if (!v.is_string()) return false;
                    out.config.BackupFolder = v.get<std::string>();
                } else if (sameKey(name, "keepbackups")) {
                    auto n = count(v);
                    if (!n) return false;
                    out.config.KeepBackups = *n;
                } else if (sameKey(name, "catchupmissed")) {
                    if (!v.is_boolean()) return false;
                    out.config.CatchUpMissed = v.get<bool>();
                } else if (sameKey(name, "verifybackups")) {
                    if (!v.is_boolean()) return false;
                    out.config.VerifyBackups = v.get<bool>();
                }
            }
        } else if (sameKey(key, "jobs")) {
            if (value.is_null()) {
                out.Jobs.reset();
                continue;
            }
            if (!value.is_array()) return false;
            out.Jobs.emplace();
            if (!readJobs(value, false, key, *out.Jobs).empty()) return false;
        }
    }
    return true;
}

}  // namespace dom

inline std::optional<Result<JobsFileContent>> domReading(std::string_view text) {
    using dom::Json;
    bool modelled = true;
    std::vector<std::set<std::string>> keys;  // of each open object
    const Json root = Json::parse(
        text,
        [&](int depth, Json::parse_event_t event, Json& parsed) {
            if (depth > 900) modelled = false;
            if (event == Json::parse_event_t::object_start) keys.emplace_back();
            if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
            if (event == Json::parse_event_t::key && !keys.empty()) {
                const auto key = parsed.get<std::string>();
                for (unsigned char c : key)
                    if (c >= 0x80) modelled = false;
                if (!keys.back().insert(key).second) modelled = false;
            }
            return true;
        },
        false);
    if (root.is_discarded() || !modelled) return std::nullopt;

    const std::string legacyError =
        "a jobs file in the legacy form must hold an array of jobs, not " + dom::kind(root);
    JobsFileContent content;
    if (root.is_null()) return Result<JobsFileContent>(std::move(content));
    if (root.is_object()) {
        if (!dom::readFull(root, content.config))
            return Result<JobsFileContent>(::tolm::fail(legacyError));
        return Result<JobsFileContent>(std::move(content));
    }
    if (!root.is_array()) return Result<JobsFileContent>(::tolm::fail(legacyError));
    content.legacy = true;
    content.config.Jobs.emplace();
    if (auto e = dom::readJobs(root, true, "", *content.config.Jobs); !e.empty())
        return Result<JobsFileContent>(::tolm::fail(e));
    return Result<JobsFileContent>(std::move(content));
}

}  // namespace tolm::fuzz
