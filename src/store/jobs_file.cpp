#include "store/jobs_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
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
        // A run of characters written as they are, copied at once.
        size_t run = i;
        while (run < s.size()) {
            unsigned char r = static_cast<unsigned char>(s[run]);
            if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '<' || r == '>' || r == '&')
                break;
            ++run;
        }
        if (run > i) {
            out.append(s.substr(i, run - i));
            i = run;
            continue;
        }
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
//
// One pass of nlohmann's SAX parser fills the Job records directly: no value
// tree, no copy of the text (unless it holds bytes that are not UTF-8). The
// first event decides the form: an object is read in the full form, an array
// in the legacy form, null in both; the other form's reading then fails with
// the message it has always given. A wrong type stops the reading but not the
// parse, so a syntax error later in the text still wins, as it did when the
// whole document was parsed before it was read.

enum Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };

const char* kindName(int kind) {
    switch (kind) {
        case kNull:
            return "null";
        case kBoolean:
            return "true/false";
        case kNumber:
            return "a number";
        case kString:
            return "a string";
        case kArray:
            return "an array";
        case kObject:
            return "an object";
    }
    return "a value";
}

constexpr size_t kMaxDepth = 1000;

// Key comparison without regard to letter case: ASCII letters, and the
// non-ASCII letters that fold to ASCII ones (KELVIN SIGN to k, LONG S to s,
// CAPITAL I WITH DOT ABOVE to i). True when `key` folds to `lower`.
bool keyIs(std::string_view key, std::string_view lower) {
    size_t j = 0;
    for (size_t i = 0; i < key.size(); ++i, ++j) {
        if (j >= lower.size()) return false;
        unsigned char c = static_cast<unsigned char>(key[i]);
        char folded;
        if (c < 0x80) {
            folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            folded = 'k';
            i += 2;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            folded = 's';
            ++i;
        } else if (key.substr(i, 2) == "\xC4\xB0") {
            folded = 'i';
            ++i;
        } else {
            return false;
        }
        if (folded != lower[j]) return false;
    }
    return j == lower.size();
}

constexpr std::string_view kJobKeys[] = {
    "job_id",      "vm_name", "schedule",     "time",        "day",          "date",
    "last_backup", "enabled", "keep_backups", "backup_mode", "last_failure", "verify_backups"};
constexpr int kJobFields = static_cast<int>(std::size(kJobKeys));
constexpr int kEnabledField = 7;
constexpr int kKeepField = 8;
constexpr int kModeField = 9;
constexpr int kFailureField = 10;
constexpr int kVerifyField = 11;

// The field of Job named by `key`, or -1.
int jobField(std::string_view key) {
    // Keys as the program writes them first: an exact match needs no folding.
    for (int f = 0; f < kJobFields; ++f) {
        if (key == kJobKeys[f]) return f;
    }
    for (int f = 0; f < kJobFields; ++f) {
        if (keyIs(key, kJobKeys[f])) return f;
    }
    return -1;
}

// Members of "config".
enum ConfigField {
    kNoConfigField = -1,
    kFolderField,
    kKeepDefaultField,
    kCatchUpField,
    kVerifyDefaultField
};

ConfigField configField(std::string_view key) {
    if (keyIs(key, "backupfolder")) return kFolderField;
    if (keyIs(key, "keepbackups")) return kKeepDefaultField;
    if (keyIs(key, "catchupmissed")) return kCatchUpField;
    if (keyIs(key, "verifybackups")) return kVerifyDefaultField;
    return kNoConfigField;
}

// The number of backups to keep: a whole number from 0 to the largest int.
constexpr const char* kCountRule = "a whole number from 0 to 2147483647";

std::string* textField(Job& job, int field) {
    switch (field) {
        case 0:
            return &job.JobID;
        case 1:
            return &job.VMName;
        case 2:
            return &job.Schedule;
        case 3:
            return &job.Time;
        case 4:
            return &job.Day;
        case 5:
            return &job.Date;
        case 6:
            return &job.LastBackup;
    }
    return nullptr;
}

// What a known key's value must be, for the message of a wrong type.
std::string jobFieldRule(int field) {
    if (field == kEnabledField || field == kVerifyField) return "true or false";
    if (field == kKeepField) return kCountRule;
    return "a string";
}
std::string configFieldRule(int field) {
    if (field == kCatchUpField || field == kVerifyDefaultField) return "true or false";
    if (field == kKeepDefaultField) return kCountRule;
    return "a string";
}

// A text as a message shows it: quoted and escaped as the file writes it, cut
// after 40 bytes (on a character's boundary) with "..." after the quote. With
// `bare`, a short text of printable ASCII without quotes is shown as it is.
std::string shownText(std::string_view s, bool bare) {
    constexpr size_t kMaxShown = 40;
    if (bare && s.size() <= kMaxShown &&
        std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7F && c != '"'; }))
        return std::string(s);
    size_t cut = s.size();
    if (cut > kMaxShown) {
        cut = kMaxShown;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    }
    std::string out;
    appendQuoted(out, s.substr(0, cut));
    if (cut < s.size()) out += "...";
    return out;
}

enum class Want { Full, Legacy, Either };

class JobsReader {
  public:
    using json = nlohmann::json;

    // `textSize` sizes the job list ahead: a job takes about 200 bytes as
    // written.
    JobsReader(Want want, size_t textSize) : want_(want), expectedJobs_(textSize / 200) {}

    bool null() { return value(kNull, nullptr, false); }
    bool boolean(bool b) { return value(kBoolean, nullptr, b); }
    bool number_integer(json::number_integer_t n) {
        count_ = n >= 0 && n <= INT32_MAX ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
        number_ = std::to_string(n);
        return value(kNumber, nullptr, false);
    }
    bool number_unsigned(json::number_unsigned_t n) {
        count_ = n <= INT32_MAX ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
        number_ = std::to_string(n);
        return value(kNumber, nullptr, false);
    }
    bool number_float(json::number_float_t, const json::string_t& text) {
        count_.reset();  // a fraction or exponent is no count
        number_ = text.size() <= 40 ? text : text.substr(0, 40) + "...";
        return value(kNumber, nullptr, false);
    }
    bool string(json::string_t& s) { return value(kString, &s, false); }
    bool binary(json::binary_t&) { return value(kNumber, nullptr, false); }
    bool start_object(std::size_t) { return open(kObject); }
    bool start_array(std::size_t) { return open(kArray); }
    bool end_object() { return closeObject(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        if (failed_) return true;
        switch (stack_.back()) {
            case Frame::Root:
                key_.swap(k);
                if (keyIs(key_, "config"))
                    pendingTop_ = Top::Config;
                else if (keyIs(key_, "jobs"))
                    pendingTop_ = Top::Jobs;
                else
                    pendingTop_ = Top::Other;
                break;
            case Frame::Config:
                key_.swap(k);
                pendingConfig_ = configField(key_);
                break;
            case Frame::Job:
                pendingField_ = jobField(k);
                if (pendingField_ >= 0) key_.swap(k);
                break;
            default:
                break;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
        }
        parseError_ = what;
        return false;
    }

    // After a successful parse: the readings' outcomes.
    Status fullStatus() const { return status(fullError_); }
    Status legacyStatus() const { return status(legacyError_); }
    bool rootIsArray() const { return rootKind_ == kArray; }

    std::string parseError_;
    JobsConfig config_;  // the full reading's result
    std::vector<Job> legacyJobs_;

  private:
    enum class Frame { Root, Config, Jobs, Job, Skip };
    enum class Top { Other, Config, Jobs };

    static Status status(const std::optional<std::string>& e) {
        if (e) return fail(*e);
        return ok();
    }

    // The reading that is in progress failed: record its message, skip the
    // rest of the document (still parsing it).
    bool readingFails(std::string message) {
        if (rootKind_ == kArray)
            legacyError_ = std::move(message);
        else
            fullError_ = std::move(message);
        failed_ = true;
        return true;
    }

    // The prefix of a message about the job read last: "job entry <n>: " or
    // "\"jobs\" entry <n>: ", n counted from 1, with " (JobID: <id>)" before
    // the colon once the job's JobID is known.
    std::string where() const {
        std::string at = rootKind_ == kArray
                             ? fmt::format("job entry {}", list_->size())
                             : fmt::format("\"{}\" entry {}", jobsKey_, list_->size());
        if (const std::string& id = list_->back().JobID; !id.empty())
            at += fmt::format(" (JobID: {})", shownText(id, true));
        return at + ": ";
    }

    // What a wrong value is shown as in a message: the value itself for a
    // number, a string or true/false, the kind for a container.
    std::string shown(int kind, const json::string_t* s, bool b) const {
        switch (kind) {
            case kString:
                return s != nullptr ? shownText(*s, false) : kindName(kind);
            case kBoolean:
                return b ? "true" : "false";
            case kNumber:
                return number_;
            default:
                return kindName(kind);
        }
    }

    // A job's value is wrong: the message waits for the end of the job's
    // object, so that it can name the job by its JobID wherever "job_id"
    // stands in it. The first wrong value of a job is the one reported.
    bool jobFails(int kind, const json::string_t* s, bool b) {
        if (!jobError_)
            jobError_ = fmt::format("\"{}\" must be {}, not {}", key_, jobFieldRule(pendingField_),
                                    shown(kind, s, b));
        return true;
    }

    // The root value decides which reading runs.
    bool root(int kind) {
        rootKind_ = kind;
        const bool full = want_ != Want::Legacy;
        const bool legacy = want_ != Want::Full;
        if (kind != kObject && kind != kNull)
            fullError_ = fmt::format(
                "the jobs file must hold an object with \"config\" and \"jobs\", not {}",
                kindName(kind));
        if (kind != kArray && kind != kNull)
            legacyError_ =
                fmt::format("a jobs file in the legacy form must hold an array of jobs, not {}",
                            kindName(kind));
        if ((kind == kObject && !full) || (kind == kArray && !legacy)) failed_ = true;
        if (kind == kArray) {
            list_ = &legacyJobs_;
            list_->reserve(expectedJobs_);
        }
        return true;
    }

    bool value(int kind, json::string_t* s, bool b) {
        if (stack_.empty()) return root(kind);
        if (failed_) return true;
        switch (stack_.back()) {
            case Frame::Root:
                if (pendingTop_ == Top::Config) {
                    if (kind != kNull)
                        return readingFails(fmt::format("\"{}\" must be an object, not {}", key_,
                                                        shown(kind, s, b)));
                } else if (pendingTop_ == Top::Jobs) {
                    if (kind != kNull)
                        return readingFails(fmt::format("\"{}\" must be an array, not {}", key_,
                                                        shown(kind, s, b)));
                    config_.Jobs.reset();
                }
                return true;
            case Frame::Config: {
                if (pendingConfig_ == kNoConfigField || kind == kNull) return true;
                Config& c = config_.config;
                if (pendingConfig_ == kCatchUpField && kind == kBoolean) {
                    c.CatchUpMissed = b;
                    return true;
                }
                if (pendingConfig_ == kVerifyDefaultField && kind == kBoolean) {
                    c.VerifyBackups = b;
                    return true;
                }
                if (pendingConfig_ == kKeepDefaultField && kind == kNumber && count_) {
                    c.KeepBackups = *count_;
                    return true;
                }
                if (pendingConfig_ == kFolderField && kind == kString) {
                    c.BackupFolder = std::move(*s);
                    return true;
                }
                return readingFails(fmt::format("\"{}\": \"{}\" must be {}, not {}", configKey_,
                                                key_, configFieldRule(pendingConfig_),
                                                shown(kind, s, b)));
            }
            case Frame::Jobs:
                list_->emplace_back();  // a null element is an empty job
                if (kind != kNull)
                    return readingFails(
                        fmt::format("{}must be a job object, not {}", where(), shown(kind, s, b)));
                return true;
            case Frame::Job: {
                if (pendingField_ < 0 || kind == kNull) return true;
                Job& job = list_->back();
                if (pendingField_ == kEnabledField && kind == kBoolean) {
                    job.Enabled = b;
                    return true;
                }
                if (pendingField_ == kKeepField && kind == kNumber && count_) {
                    job.KeepBackups = *count_;
                    return true;
                }
                if (pendingField_ == kVerifyField && kind == kBoolean) {
                    job.VerifyBackups = b;
                    return true;
                }
                if (pendingField_ == kFailureField && kind == kString) {
                    job.LastFailure = std::move(*s);
                    return true;
                }
                if (pendingField_ == kModeField && kind == kString) {
                    job.BackupMode = std::move(*s);
                    return true;
                }
                if (pendingField_ < kEnabledField && kind == kString) {
                    *textField(job, pendingField_) = std::move(*s);
                    return true;
                }
                return jobFails(kind, s, b);
            }
            case Frame::Skip:
                return true;
        }
        return true;
    }

    bool open(int kind) {
        if (stack_.size() >= kMaxDepth) {
            parseError_ = fmt::format("the document is nested more than {} levels deep", kMaxDepth);
            return false;
        }
        if (stack_.empty()) {
            root(kind);
            stack_.push_back(kind == kObject ? Frame::Root : Frame::Jobs);
            return true;
        }
        if (failed_) {
            stack_.push_back(Frame::Skip);
            return true;
        }
        Frame next = Frame::Skip;
        switch (stack_.back()) {
            case Frame::Root:
                if (pendingTop_ == Top::Config) {
                    if (kind != kObject)
                        readingFails(
                            fmt::format("\"{}\" must be an object, not {}", key_, kindName(kind)));
                    else {
                        configKey_ = key_;
                        next = Frame::Config;
                    }
                } else if (pendingTop_ == Top::Jobs) {
                    if (kind != kArray)
                        readingFails(
                            fmt::format("\"{}\" must be an array, not {}", key_, kindName(kind)));
                    else {
                        jobsKey_ = key_;
                        config_.Jobs.emplace();
                        list_ = &*config_.Jobs;
                        list_->reserve(expectedJobs_);
                        next = Frame::Jobs;
                    }
                }
                break;
            case Frame::Config:
                if (pendingConfig_ != kNoConfigField)
                    readingFails(fmt::format("\"{}\": \"{}\" must be {}, not {}", configKey_, key_,
                                             configFieldRule(pendingConfig_), kindName(kind)));
                break;
            case Frame::Jobs:
                list_->emplace_back();
                if (kind != kObject)
                    readingFails(
                        fmt::format("{}must be a job object, not {}", where(), kindName(kind)));
                else {
                    pendingField_ = -1;
                    jobError_.reset();
                    next = Frame::Job;
                }
                break;
            case Frame::Job:
                if (pendingField_ >= 0) jobFails(kind, nullptr, false);
                break;
            case Frame::Skip:
                break;
        }
        stack_.push_back(next);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    bool closeObject() {
        const bool job = !failed_ && stack_.back() == Frame::Job;
        stack_.pop_back();
        if (job && jobError_) return readingFails(where() + *jobError_);
        return true;
    }

    const Want want_;
    const size_t expectedJobs_;
    int rootKind_ = kNull;
    bool failed_ = false;  // the reading failed: the rest is only parsed
    std::optional<std::string> fullError_;
    std::optional<std::string> legacyError_;
    std::vector<Frame> stack_;  // the open containers
    std::vector<Job>* list_ = nullptr;
    std::string key_;        // the member key being read, as written
    std::string configKey_;  // the "config" key as written
    std::string jobsKey_;    // the "jobs" key as written
    Top pendingTop_ = Top::Other;
    ConfigField pendingConfig_ = kNoConfigField;
    int pendingField_ = -1;
    std::optional<int> count_;             // the number value just read, when it is a count
    std::string number_;                   // the number value just read, as shown in a message
    std::optional<std::string> jobError_;  // the job being read has a wrong value
};

// True when `s` is valid UTF-8 throughout.
bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The common case, fast: a strict reader of well-formed documents that sends
// `reader` the events nlohmann's parser would send, without the library
// lexer's copy of every byte into a token buffer. It accepts RFC 8259 JSON
// in valid UTF-8 only, and of numbers only integers of up to 18 digits (a
// jobs file holds none; they only make a reading fail). On anything else it
// gives up, and the caller runs the library over the same text with a fresh
// reader, which then also gives the library's error message.
//
// With `release`, the parser reports, at least every `release->step` bytes
// and only between two elements of an array, how many leading bytes of the
// text it has done with: it never reads them again.
class FastParser {
  public:
    FastParser(std::string_view text, JobsReader& reader, const TextRelease* release = nullptr)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          reader_(reader),
          release_(release),
          reported_(text.data()) {}

    // True when the caller was told of bytes done with.
    bool released() const { return reported_ != begin_; }

    bool parse() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        skipSpace();
        if (!value()) return false;
        skipSpace();
        return p_ == end_;
    }

  private:
    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }
    bool value() {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                return object();
            case '[':
                return array();
            case '"':
                return string(text_) && reader_.string(text_);
            case 't':
                return literal("true") && reader_.boolean(true);
            case 'f':
                return literal("false") && reader_.boolean(false);
            case 'n':
                return literal("null") && reader_.null();
            default:
                return number();
        }
    }
    bool number() {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        const char* digits = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        const auto n = p_ - digits;
        if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        std::int64_t v = 0;
        for (const char* d = digits; d != p_; ++d) v = v * 10 + (*d - '0');
        return reader_.number_integer(*start == '-' ? -v : v);
    }
    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(unsigned& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hexDigit(p_[i]);
            if (d < 0) return false;
            out = out * 16 + static_cast<unsigned>(d);
        }
        p_ += 4;
        return true;
    }
    static void appendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // A string at p_ (its opening quote), unescaped into `out`.
    bool string(std::string& out) {
        out.clear();
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' &&
                   static_cast<unsigned char>(*p_) >= 0x20)
                ++p_;
            out.append(run, static_cast<size_t>(p_ - run));
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            if (++p_ == end_) return false;  // the character after the backslash
            const char c = *p_++;
            switch (c) {
                case '"':
                case '\\':
                case '/':
                    out += c;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
    }
    bool object() {
        ++p_;
        if (!reader_.start_object(static_cast<std::size_t>(-1))) return false;
        skipSpace();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return reader_.end_object();
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"' || !string(key_) || !reader_.key(key_)) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skipSpace();
            if (!value()) return false;
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return reader_.end_object();
            }
            if (*p_ != ',') return false;
            ++p_;
            skipSpace();
        }
    }
    bool array() {
        ++p_;
        if (!reader_.start_array(static_cast<std::size_t>(-1))) return false;
        skipSpace();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return reader_.end_array();
        }
        for (;;) {
            if (!value()) return false;
            skipSpace();
            if (release_ && static_cast<size_t>(p_ - reported_) >= release_->step) {
                reported_ = p_;
                release_->done(static_cast<size_t>(p_ - begin_));
            }
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return reader_.end_array();
            }
            if (*p_ != ',') return false;
            ++p_;
            skipSpace();
        }
    }

    const char* const begin_;
    const char* p_;
    const char* const end_;
    JobsReader& reader_;
    const TextRelease* const release_;
    const char* reported_;  // the end of the bytes reported done with
    std::string text_;      // the string value being read
    std::string key_;       // the member key being read
};

enum class Parsed { Document, NotJson, TextGone };

// Parses `text` and runs the wanted reading(s) into `reader`, which this
// makes. NotJson, with reader->parseError_ set, when the text is not a JSON
// document. With `release`, bytes of the text may be reported done with
// while the fast reader runs (text that is valid UTF-8 only: a repaired copy
// is this function's own); TextGone when, after that, the text would have to
// be read again from the start.
// Without `quick`, only the library reads the text.
Parsed parseJobs(std::string_view text, Want want, std::optional<JobsReader>& reader,
                 const TextRelease* release = nullptr, bool quick = true) {
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = validUtf8(text);
        text = repaired;
        release = nullptr;
    }
    if (quick) {
        reader.emplace(want, text.size());
        FastParser fast(text, *reader, release);
        if (fast.parse()) return Parsed::Document;
        if (fast.released()) return Parsed::TextGone;
    }
    // Not for the fast reader: the library reads it again from the start.
    reader.emplace(want, text.size());
    try {
        if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &*reader)) {
            if (reader->parseError_.empty()) reader->parseError_ = "not a JSON document";
            return Parsed::NotJson;
        }
    } catch (const std::exception& e) {
        reader->parseError_ = e.what();
        return Parsed::NotJson;
    }
    return Parsed::Document;
}

}  // namespace

namespace {

void appendCount(std::string& out, int indent, std::string_view key, int value, bool last) {
    out.append(static_cast<size_t>(indent) * 2, ' ');
    appendQuoted(out, key);
    out += ": ";
    out += std::to_string(value);
    out += last ? "\n" : ",\n";
}

void appendTruth(std::string& out, int indent, std::string_view key, bool value, bool last) {
    out.append(static_cast<size_t>(indent) * 2, ' ');
    appendQuoted(out, key);
    out += value ? ": true" : ": false";
    out += last ? "\n" : ",\n";
}

// The optional settings are written only when set, after the members every
// file has, so a file without them is written exactly as before they existed.
std::string encode(const std::string& backupFolder, const std::optional<int>& keepBackups,
                   const std::optional<bool>& catchUpMissed,
                   const std::optional<bool>& verifyBackups, const std::vector<Job>* jobs) {
    std::string out;
    // About 200 bytes per job as written; one allocation in the usual case.
    out.reserve(128 + backupFolder.size() + (jobs ? jobs->size() * 256 : 0));
    out += "{\n  \"config\": {\n";
    appendMember(out, 2, "backupFolder", backupFolder,
                 !keepBackups && !catchUpMissed && !verifyBackups);
    if (keepBackups)
        appendCount(out, 2, "keepBackups", *keepBackups, !catchUpMissed && !verifyBackups);
    if (catchUpMissed) appendTruth(out, 2, "catchUpMissed", *catchUpMissed, !verifyBackups);
    if (verifyBackups) appendTruth(out, 2, "verifyBackups", *verifyBackups, true);
    out += "  },\n  \"jobs\": ";
    if (!jobs) {
        out += "null\n";
    } else if (jobs->empty()) {
        out += "[]\n";
    } else {
        out += "[\n";
        for (size_t i = 0; i < jobs->size(); ++i) {
            const Job& j = (*jobs)[i];
            out += "    {\n";
            appendMember(out, 3, "job_id", j.JobID, false);
            appendMember(out, 3, "vm_name", j.VMName, false);
            appendMember(out, 3, "schedule", j.Schedule, false);
            appendMember(out, 3, "time", j.Time, false);
            appendMember(out, 3, "day", j.Day, false);
            appendMember(out, 3, "date", j.Date, false);
            appendMember(out, 3, "last_backup", j.LastBackup, false);
            const bool more = j.KeepBackups || j.BackupMode || j.LastFailure || j.VerifyBackups;
            if (!more) {
                out += j.Enabled ? "      \"enabled\": true\n" : "      \"enabled\": false\n";
            } else {
                appendTruth(out, 3, "enabled", j.Enabled, false);
                if (j.KeepBackups)
                    appendCount(out, 3, "keep_backups", *j.KeepBackups,
                                !j.BackupMode && !j.LastFailure && !j.VerifyBackups);
                if (j.BackupMode)
                    appendMember(out, 3, "backup_mode", *j.BackupMode,
                                 !j.LastFailure && !j.VerifyBackups);
                if (j.LastFailure)
                    appendMember(out, 3, "last_failure", *j.LastFailure, !j.VerifyBackups);
                if (j.VerifyBackups) appendTruth(out, 3, "verify_backups", *j.VerifyBackups, true);
            }
            out += i + 1 < jobs->size() ? "    },\n" : "    }\n";
        }
        out += "  ]\n";
    }
    out += "}";
    return out;
}

}  // namespace

std::string jobsFileErrorText(std::string_view path, std::string_view reason) {
    return fmt::format("jobs file {}: {}", path, reason);
}

std::string encodeJobsFile(const JobsConfig& config) {
    return encode(config.config.BackupFolder, config.config.KeepBackups,
                  config.config.CatchUpMissed, config.config.VerifyBackups,
                  config.Jobs ? &*config.Jobs : nullptr);
}

std::string encodeJobsFile(const JobsState& state) {
    const bool written = state.listCreated || !state.jobList.empty();
    return encode(state.backupFolder, state.keepBackups, state.catchUpMissed, state.verifyBackups,
                  written ? &state.jobList : nullptr);
}

Result<JobsConfig> decodeJobsFull(std::string_view text) {
    std::optional<JobsReader> reader;
    if (parseJobs(text, Want::Full, reader) != Parsed::Document) return fail(reader->parseError_);
    if (auto s = reader->fullStatus(); !s) return fail(s.error());
    return std::move(reader->config_);
}

Result<std::vector<Job>> decodeJobsLegacy(std::string_view text) {
    std::optional<JobsReader> reader;
    if (parseJobs(text, Want::Legacy, reader) != Parsed::Document) return fail(reader->parseError_);
    if (auto s = reader->legacyStatus(); !s) return fail(s.error());
    return std::move(reader->legacyJobs_);
}

namespace {

Result<JobsFileContent> contentOf(JobsReader& reader) {
    if (auto full = reader.fullStatus(); full) {
        return JobsFileContent{std::move(reader.config_), false};
    } else if (!reader.rootIsArray()) {
        // An object (or neither form): what is wrong in it, not the legacy
        // form's complaint that it is no array.
        return fail(full.error());
    }
    if (auto s = reader.legacyStatus(); !s) return fail(s.error());
    JobsFileContent c;
    c.config.Jobs = std::move(reader.legacyJobs_);
    c.legacy = true;
    return c;
}

}  // namespace

Result<JobsFileContent> decodeJobsFile(std::string_view text) {
    std::optional<JobsReader> reader;
    if (parseJobs(text, Want::Either, reader) != Parsed::Document) return fail(reader->parseError_);
    return contentOf(*reader);
}

Result<JobsFileContent> decodeJobsFileByLibrary(std::string_view text) {
    std::optional<JobsReader> reader;
    if (parseJobs(text, Want::Either, reader, nullptr, false) != Parsed::Document)
        return fail(reader->parseError_);
    return contentOf(*reader);
}

std::optional<Result<JobsFileContent>> decodeJobsFile(std::string_view text,
                                                      const TextRelease& release) {
    std::optional<JobsReader> reader;
    switch (parseJobs(text, Want::Either, reader, &release)) {
        case Parsed::Document:
            return contentOf(*reader);
        case Parsed::NotJson:
            return Result<JobsFileContent>(fail(reader->parseError_));
        case Parsed::TextGone:
            break;
    }
    return std::nullopt;
}

}  // namespace tolm
