#include "store/jobs_file.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

namespace tolm {

namespace {

// ---- UTF-8 -------------------------------------------------------------

// The length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and values above
// U+10FFFF are invalid).
size_t utf8SequenceLength(std::string_view s, size_t i) {
    auto at = [&](size_t k) -> unsigned {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned c = at(k);
        return i + k < s.size() && c >= lo && c <= hi;
    };
    unsigned b = at(0);
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// ---- Encoding ----------------------------------------------------------

void appendQuoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in some readers.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

void appendMember(std::string& out, int indent, std::string_view key, std::string_view value,
                  bool last) {
    out.append(static_cast<size_t>(indent) * 2, ' ');
    appendQuoted(out, key);
    out += ": ";
    appendQuoted(out, value);
    out += last ? "\n" : ",\n";
}

// ---- Parsing -----------------------------------------------------------

struct Value {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;
    std::vector<Value> items;       // array elements, or object member values
    std::vector<std::string> keys;  // object member keys, parallel to items
};

const char* kindName(Value::Kind k) {
    switch (k) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Boolean:
            return "true/false";
        case Value::Kind::Number:
            return "a number";
        case Value::Kind::String:
            return "a string";
        case Value::Kind::Array:
            return "an array";
        case Value::Kind::Object:
            return "an object";
    }
    return "a value";
}

constexpr size_t kMaxDepth = 1000;

// Builds a Value tree from the parser's events, keeping every member of an
// object in document order (duplicates included).
class TreeBuilder {
  public:
    using json = nlohmann::json;

    bool null() { return add(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::Boolean;
        v.boolean = b;
        return add(std::move(v));
    }
    bool number_integer(json::number_integer_t) { return addNumber(); }
    bool number_unsigned(json::number_unsigned_t) { return addNumber(); }
    bool number_float(json::number_float_t, const json::string_t&) { return addNumber(); }
    bool string(json::string_t& s) {
        Value v;
        v.kind = Value::Kind::String;
        v.text = std::move(s);
        return add(std::move(v));
    }
    bool binary(json::binary_t&) { return addNumber(); }
    bool start_object(std::size_t) { return open(Value::Kind::Object); }
    bool key(json::string_t& k) {
        pendingKeys_.back() = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
        }
        error_ = what;
        return false;
    }

    std::string error_;
    Value root_;

  private:
    bool addNumber() {
        Value v;
        v.kind = Value::Kind::Number;
        return add(std::move(v));
    }
    bool add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (top.kind == Value::Kind::Object) top.keys.push_back(pendingKeys_.back());
        top.items.push_back(std::move(v));
        return true;
    }
    bool open(Value::Kind k) {
        if (stack_.size() >= kMaxDepth) {
            error_ = fmt::format("the document is nested more than {} levels deep", kMaxDepth);
            return false;
        }
        Value v;
        v.kind = k;
        stack_.push_back(std::move(v));
        pendingKeys_.emplace_back();
        return true;
    }
    bool close() {
        Value v = std::move(stack_.back());
        stack_.pop_back();
        pendingKeys_.pop_back();
        return add(std::move(v));
    }

    std::vector<Value> stack_;
    std::vector<std::string> pendingKeys_;
};

Result<Value> parseDocument(std::string_view text) {
    std::string valid = validUtf8(text);
    TreeBuilder builder;
    try {
        if (!nlohmann::json::sax_parse(valid, &builder)) {
            return fail(builder.error_.empty() ? std::string("not a JSON document")
                                               : builder.error_);
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return std::move(builder.root_);
}

// Key comparison without regard to letter case: ASCII letters, and the
// non-ASCII letters that fold to ASCII ones (KELVIN SIGN to k, LONG S to s,
// CAPITAL I WITH DOT ABOVE to i).
std::string foldKey(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            i += 2;
        } else if (s.substr(i, 2) == "\xC5\xBF") {
            out += 's';
            ++i;
        } else if (s.substr(i, 2) == "\xC4\xB0") {
            out += 'i';
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Status readText(const Value& v, std::string& field, std::string_view where, std::string_view key) {
    if (v.kind == Value::Kind::Null) return ok();
    if (v.kind != Value::Kind::String)
        return failf("{}\"{}\" must be a string, not {}", where, key, kindName(v.kind));
    field = v.text;
    return ok();
}

Status readJob(const Value& v, Job& job, std::string_view where) {
    if (v.kind == Value::Kind::Null) return ok();
    if (v.kind != Value::Kind::Object)
        return failf("{}must be a job object, not {}", where, kindName(v.kind));
    for (size_t i = 0; i < v.items.size(); ++i) {
        const std::string& key = v.keys[i];
        const Value& m = v.items[i];
        std::string k = foldKey(key);
        Status s;
        if (k == "job_id")
            s = readText(m, job.JobID, where, key);
        else if (k == "vm_name")
            s = readText(m, job.VMName, where, key);
        else if (k == "schedule")
            s = readText(m, job.Schedule, where, key);
        else if (k == "time")
            s = readText(m, job.Time, where, key);
        else if (k == "day")
            s = readText(m, job.Day, where, key);
        else if (k == "date")
            s = readText(m, job.Date, where, key);
        else if (k == "last_backup")
            s = readText(m, job.LastBackup, where, key);
        else if (k == "enabled") {
            if (m.kind == Value::Kind::Boolean)
                job.Enabled = m.boolean;
            else if (m.kind != Value::Kind::Null)
                s = failf("{}\"{}\" must be true or false, not {}", where, key, kindName(m.kind));
        }
        if (!s) return s;
    }
    return ok();
}

// `where` prefixes each job's messages: "<prefix><n>: " with n counted from 1.
Result<std::vector<Job>> readJobArray(const Value& v, std::string_view prefix) {
    std::vector<Job> jobs;
    jobs.reserve(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
        Job job;
        if (auto s = readJob(v.items[i], job, fmt::format("{}{}: ", prefix, i + 1)); !s)
            return fail(s.error());
        jobs.push_back(std::move(job));
    }
    return jobs;
}

Result<JobsConfig> readFull(const Value& doc) {
    JobsConfig cfg;
    if (doc.kind == Value::Kind::Null) return cfg;
    if (doc.kind != Value::Kind::Object)
        return failf("the jobs file must hold an object with \"config\" and \"jobs\", not {}",
                     kindName(doc.kind));
    for (size_t i = 0; i < doc.items.size(); ++i) {
        const std::string& key = doc.keys[i];
        const Value& m = doc.items[i];
        std::string k = foldKey(key);
        if (k == "config") {
            if (m.kind == Value::Kind::Null) continue;
            if (m.kind != Value::Kind::Object)
                return failf("\"{}\" must be an object, not {}", key, kindName(m.kind));
            for (size_t j = 0; j < m.items.size(); ++j) {
                if (foldKey(m.keys[j]) != "backupfolder") continue;
                if (auto s = readText(m.items[j], cfg.config.BackupFolder,
                                      fmt::format("\"{}\": ", key), m.keys[j]);
                    !s)
                    return fail(s.error());
            }
        } else if (k == "jobs") {
            if (m.kind == Value::Kind::Null) {
                cfg.Jobs.reset();
                continue;
            }
            if (m.kind != Value::Kind::Array)
                return failf("\"{}\" must be an array, not {}", key, kindName(m.kind));
            auto jobs = readJobArray(m, fmt::format("\"{}\" entry ", key));
            if (!jobs) return fail(jobs.error());
            cfg.Jobs = std::move(*jobs);
        }
    }
    return cfg;
}

Result<std::vector<Job>> readLegacy(const Value& doc) {
    if (doc.kind == Value::Kind::Null) return std::vector<Job>{};
    if (doc.kind != Value::Kind::Array)
        return failf("a jobs file in the legacy form must hold an array of jobs, not {}",
                     kindName(doc.kind));
    return readJobArray(doc, "job entry ");
}

}  // namespace

std::string encodeJobsFile(const JobsConfig& config) {
    std::string out = "{\n  \"config\": {\n";
    appendMember(out, 2, "backupFolder", config.config.BackupFolder, true);
    out += "  },\n  \"jobs\": ";
    if (!config.Jobs) {
        out += "null\n";
    } else if (config.Jobs->empty()) {
        out += "[]\n";
    } else {
        out += "[\n";
        const auto& jobs = *config.Jobs;
        for (size_t i = 0; i < jobs.size(); ++i) {
            const Job& j = jobs[i];
            out += "    {\n";
            appendMember(out, 3, "job_id", j.JobID, false);
            appendMember(out, 3, "vm_name", j.VMName, false);
            appendMember(out, 3, "schedule", j.Schedule, false);
            appendMember(out, 3, "time", j.Time, false);
            appendMember(out, 3, "day", j.Day, false);
            appendMember(out, 3, "date", j.Date, false);
            appendMember(out, 3, "last_backup", j.LastBackup, false);
            out += j.Enabled ? "      \"enabled\": true\n" : "      \"enabled\": false\n";
            out += i + 1 < jobs.size() ? "    },\n" : "    }\n";
        }
        out += "  ]\n";
    }
    out += "}";
    return out;
}

Result<JobsConfig> decodeJobsFull(std::string_view text) {
    auto doc = parseDocument(text);
    if (!doc) return fail(doc.error());
    return readFull(*doc);
}

Result<std::vector<Job>> decodeJobsLegacy(std::string_view text) {
    auto doc = parseDocument(text);
    if (!doc) return fail(doc.error());
    return readLegacy(*doc);
}

Result<JobsFileContent> decodeJobsFile(std::string_view text) {
    auto doc = parseDocument(text);
    if (!doc) return fail(doc.error());
    if (auto full = readFull(*doc)) return JobsFileContent{std::move(*full), false};
    auto legacy = readLegacy(*doc);
    if (!legacy) return fail(legacy.error());
    JobsFileContent c;
    c.config.Jobs = std::move(*legacy);
    c.legacy = true;
    return c;
}

}  // namespace tolm
