#include "store/jobs_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tolm {
namespace {

Job job(std::string id, std::string vm, std::string schedule, std::string time, std::string day,
        std::string date, std::string last, bool enabled) {
    return Job{std::move(id),  std::move(vm),   std::move(schedule), std::move(time),
               std::move(day), std::move(date), std::move(last),     enabled};
}

TEST(JobsFileEncode, WritesTheExactForm) {
    JobsConfig c;
    c.config.BackupFolder = "D:\\Backups\\hyperv";
    c.Jobs = std::vector<Job>{
        job("1", "web & <mail>", "daily", "02:00", "", "", "Never", true),
        job("2", "db \"main\"", "weekly", "3:30", "Monday", "", "2024-01-02 03:04:05", false),
    };
    const std::string want =
        "{\n"
        "  \"config\": {\n"
        "    \"backupFolder\": \"D:\\\\Backups\\\\hyperv\"\n"
        "  },\n"
        "  \"jobs\": [\n"
        "    {\n"
        "      \"job_id\": \"1\",\n"
        "      \"vm_name\": \"web \\u0026 \\u003cmail\\u003e\",\n"
        "      \"schedule\": \"daily\",\n"
        "      \"time\": \"02:00\",\n"
        "      \"day\": \"\",\n"
        "      \"date\": \"\",\n"
        "      \"last_backup\": \"Never\",\n"
        "      \"enabled\": true\n"
        "    },\n"
        "    {\n"
        "      \"job_id\": \"2\",\n"
        "      \"vm_name\": \"db \\\"main\\\"\",\n"
        "      \"schedule\": \"weekly\",\n"
        "      \"time\": \"3:30\",\n"
        "      \"day\": \"Monday\",\n"
        "      \"date\": \"\",\n"
        "      \"last_backup\": \"2024-01-02 03:04:05\",\n"
        "      \"enabled\": false\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(encodeJobsFile(c), want);
}

TEST(JobsFileEncode, EmptyListNullListAndEmptyConfig) {
    JobsConfig never;
    EXPECT_EQ(encodeJobsFile(never),
              "{\n  \"config\": {\n    \"backupFolder\": \"\"\n  },\n  \"jobs\": null\n}");
    JobsConfig empty;
    empty.Jobs = std::vector<Job>{};
    EXPECT_EQ(encodeJobsFile(empty),
              "{\n  \"config\": {\n    \"backupFolder\": \"\"\n  },\n  \"jobs\": []\n}");
}

TEST(JobsFileEncode, EscapesTexts) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a\\b\"c", R"("a\\b\"c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"<>&", R"("\u003c\u003e\u0026")"},
        {"\x7f/'", "\"\x7f/'\""},
        {"Grüße 日本 😀", "\"Grüße 日本 😀\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"a\xff"
         "b\xc3",
         R"("a\ufffdb\ufffd")"},                      // stray bytes, truncated sequence
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
        {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
    };
    for (const auto& c : cases) {
        JobsConfig cfg;
        cfg.config.BackupFolder = c.in;
        std::string enc = encodeJobsFile(cfg);
        std::string want =
            "{\n  \"config\": {\n    \"backupFolder\": " + c.out + "\n  },\n  \"jobs\": null\n}";
        EXPECT_EQ(enc, want) << c.out;
    }
}

TEST(JobsFileRoundTrip, TextsReadBackUnchanged) {
    JobsConfig c;
    c.config.BackupFolder = "C:\\b & c <x>";
    c.Jobs = std::vector<Job>{
        job("1", "R&D \"vm\"\n\t\x01 ü \xE2\x80\xA8", "monthly", "23:59", "", "31", "Never", true)};
    auto back = decodeJobsFull(encodeJobsFile(c));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
    EXPECT_NE(encodeJobsFile(c).find("R\\u0026D"), std::string::npos);
}

TEST(JobsFileDecode, FullForm) {
    auto r = decodeJobsFile(R"({"config":{"backupFolder":"E:\\b"},"jobs":[
        {"job_id":"3","vm_name":"a","schedule":"daily","time":"1:00","day":"","date":"","last_backup":"Never","enabled":true},
        {"job_id":"4","vm_name":"b"}]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->legacy);
    EXPECT_EQ(r->config.config.BackupFolder, "E:\\b");
    ASSERT_TRUE(r->config.Jobs);
    ASSERT_EQ(r->config.Jobs->size(), 2u);
    EXPECT_EQ((*r->config.Jobs)[0], job("3", "a", "daily", "1:00", "", "", "Never", true));
    EXPECT_EQ((*r->config.Jobs)[1], job("4", "b", "", "", "", "", "", false));
}

TEST(JobsFileDecode, LegacyForm) {
    auto r = decodeJobsFile(R"([{"job_id":"1","vm_name":"x","enabled":true},{"job_id":"2"}])");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->legacy);
    ASSERT_TRUE(r->config.Jobs);
    ASSERT_EQ(r->config.Jobs->size(), 2u);
    EXPECT_EQ((*r->config.Jobs)[0].VMName, "x");
    EXPECT_TRUE((*r->config.Jobs)[0].Enabled);
    EXPECT_FALSE(decodeJobsFull(R"([{"job_id":"1"}])"));
}

TEST(JobsFileDecode, KeysMatchWithoutLetterCase) {
    auto r = decodeJobsFile(
        R"({"CONFIG":{"BackupFOLDER":"f"},"Jobs":[{"Job_ID":"1","VM_NAME":"big","ScHeDuLe":"weekly","TIME":"1:00",)"
        R"("Day":"Friday","DATE":"","Last_Backup":"Never","ENABLED":true}]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->config.config.BackupFolder, "f");
    ASSERT_EQ(r->config.Jobs->size(), 1u);
    EXPECT_EQ((*r->config.Jobs)[0], job("1", "big", "weekly", "1:00", "Friday", "", "Never", true));
    // The Kelvin sign folds to "k": "bac\u212aupFolder" is backupFolder.
    auto k = decodeJobsFull("{\"config\":{\"bac\xE2\x84\xAAupFolder\":\"kelvin\"}}");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->config.BackupFolder, "kelvin");
}

TEST(JobsFileDecode, MembersApplyInOrderNullKeepsUnknownIgnored) {
    auto r = decodeJobsFull(
        R"({"jobs":[{"job_id":"1","JOB_ID":"2","vm_name":"v","VM_name":null,"extra":[1,{"a":2}],"enabled":true,)"
        R"("enabled":null}, null],"other":5})");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->Jobs->size(), 2u);
    EXPECT_EQ((*r->Jobs)[0], job("2", "v", "", "", "", "", "", true));
    EXPECT_EQ((*r->Jobs)[1], Job{});
}

TEST(JobsFileDecode, EmptyObjectNullAndMissingList) {
    struct Case {
        const char* text;
        bool listCreated;
        size_t jobs;
    };
    const Case cases[] = {
        {"{}", false, 0},
        {R"({"jobs":null})", false, 0},
        {R"({"jobs":[]})", true, 0},
        {R"({"jobs":[{}],"jobs":null})", false, 0},
        {"null", false, 0},
        {" \n{ \"config\" : null }\n ", false, 0},
    };
    for (const auto& c : cases) {
        auto r = decodeJobsFile(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message;
        EXPECT_FALSE(r->legacy) << c.text;
        EXPECT_EQ(r->config.Jobs.has_value(), c.listCreated) << c.text;
        EXPECT_EQ(r->config.Jobs.value_or(std::vector<Job>{}).size(), c.jobs) << c.text;
        EXPECT_EQ(r->config.config.BackupFolder, "") << c.text;
    }
}

TEST(JobsFileDecode, WrongTypesAndNonJsonFailBothForms) {
    struct Case {
        std::string text;
        std::string errorPart;  // in the error of the reading of the document's form
    };
    const Case cases[] = {
        // An object is read in the full form only: its error is what is wrong
        // in it, never the legacy form's "must hold an array of jobs".
        {R"({"jobs":[{"job_id":5}]})", "\"jobs\" entry 1: \"job_id\" must be a string, not 5"},
        {R"([{"job_id":5}])", "job entry 1: \"job_id\" must be a string, not 5"},
        {R"([{"vm_name":"a"},{"ENABLED":"yes"}])",
         "job entry 2: \"ENABLED\" must be true or false, not \"yes\""},
        {R"([{"vm_name":["a"]}])", "must be a string, not an array"},
        {R"([5])", "job entry 1: must be a job object, not 5"},
        {R"("text")", "not a string"},
        {"", "parse error"},
        {"   ", "parse error"},
        {"x{}", "parse error"},
        {"{} {}", "parse error"},
        {R"({"jobs":[)", "parse error"},
    };
    for (const auto& c : cases) {
        auto r = decodeJobsFile(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.errorPart), std::string::npos)
            << c.text << " -> " << r.error().message;
        EXPECT_FALSE(decodeJobsLegacy(c.text)) << c.text;
    }
    // The full reading names the job and key too.
    auto full = decodeJobsFull(R"({"jobs":[{},{"job_id":5}]})");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "\"jobs\" entry 2: \"job_id\" must be a string, not 5");
    auto cfg = decodeJobsFull(R"({"config":{"backupFolder":1}})");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, "\"config\": \"backupFolder\" must be a string, not 1");
    EXPECT_FALSE(decodeJobsFull(R"({"config":"x"})"));
    EXPECT_FALSE(decodeJobsFull(R"({"jobs":{}})"));
}

// The optional settings: written only when set, after the members every file
// has; read like the other members (any letter case, null keeps, last wins);
// a count that is not a whole number from 0 up fails the reading.
TEST(JobsFileOptionalSettings, WrittenOnlyWhenSetAndReadBack) {
    JobsConfig c;
    c.config.BackupFolder = "B";
    c.config.KeepBackups = 7;
    c.config.CatchUpMissed = false;
    Job plain = job("1", "a", "daily", "02:00", "", "", "Never", true);
    Job keep = plain;
    keep.JobID = "2";
    keep.KeepBackups = 0;
    Job both = plain;
    both.JobID = "3";
    both.Enabled = false;
    both.KeepBackups = 3;
    both.BackupMode = "live";
    Job mode = plain;
    mode.JobID = "4";
    mode.BackupMode = "saved";
    c.Jobs = std::vector<Job>{plain, keep, both, mode};
    const std::string text = encodeJobsFile(c);
    EXPECT_NE(text.find("    \"backupFolder\": \"B\",\n    \"keepBackups\": 7,\n"
                        "    \"catchUpMissed\": false\n  },"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"last_backup\": \"Never\",\n      \"enabled\": true\n    },"),
              std::string::npos);
    EXPECT_NE(text.find("\"enabled\": true,\n      \"keep_backups\": 0\n    },"),
              std::string::npos);
    EXPECT_NE(text.find("\"enabled\": false,\n      \"keep_backups\": 3,\n"
                        "      \"backup_mode\": \"live\"\n    },"),
              std::string::npos);
    EXPECT_NE(text.find("\"enabled\": true,\n      \"backup_mode\": \"saved\"\n    }\n"),
              std::string::npos);
    auto back = decodeJobsFull(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);

    // Only one of the two config settings set.
    JobsConfig one;
    one.config.CatchUpMissed = true;
    EXPECT_EQ(encodeJobsFile(one),
              "{\n  \"config\": {\n    \"backupFolder\": \"\",\n    \"catchUpMissed\": true\n"
              "  },\n  \"jobs\": null\n}");
    one.config.CatchUpMissed.reset();
    one.config.KeepBackups = 2;
    EXPECT_EQ(encodeJobsFile(one),
              "{\n  \"config\": {\n    \"backupFolder\": \"\",\n    \"keepBackups\": 2\n"
              "  },\n  \"jobs\": null\n}");

    auto read = decodeJobsFile(
        R"({"CONFIG":{"KeepBackups":4,"catchupmissed":true,"keepBackups":null},)"
        R"("jobs":[{"job_id":"1","Keep_Backups":2,"BACKUP_MODE":"live","backup_mode":null},)"
        R"({"job_id":"2","keep_backups":1,"keep_backups":5}]})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->config.config.KeepBackups, 4);
    EXPECT_EQ(read->config.config.CatchUpMissed, true);
    EXPECT_EQ((*read->config.Jobs)[0].KeepBackups, 2);
    EXPECT_EQ((*read->config.Jobs)[0].BackupMode, "live");
    EXPECT_EQ((*read->config.Jobs)[1].KeepBackups, 5);
    EXPECT_FALSE((*read->config.Jobs)[1].BackupMode);
    // The legacy form reads the job settings too.
    auto legacy = decodeJobsFile(R"([{"job_id":"1","keep_backups":9,"backup_mode":"offline"}])");
    ASSERT_TRUE(legacy);
    EXPECT_EQ((*legacy->config.Jobs)[0].KeepBackups, 9);
    EXPECT_EQ((*legacy->config.Jobs)[0].BackupMode, "offline");
}

// A wrong setting is named: where it stands (config, or the job's entry and
// its JobID, wherever "job_id" stands), the key as written, the rule and the
// wrong value itself. Every reader of the file gives the same message.
TEST(JobsFileOptionalSettings, WrongValuesFailTheReadingNamingTheKey) {
    const std::string count = "a whole number from 0 to 2147483647";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"jobs":[{"keep_backups":"3"}]})",
         "\"jobs\" entry 1: \"keep_backups\" must be " + count + ", not \"3\""},
        {R"({"jobs":[{"keep_backups":-1}]})",
         "\"jobs\" entry 1: \"keep_backups\" must be " + count + ", not -1"},
        {R"({"jobs":[{"keep_backups":2.5}]})",
         "\"jobs\" entry 1: \"keep_backups\" must be " + count + ", not 2.5"},
        {R"({"jobs":[{"keep_backups":2147483648}]})",
         "\"jobs\" entry 1: \"keep_backups\" must be " + count + ", not 2147483648"},
        {R"({"jobs":[{"backup_mode":true}]})",
         "\"jobs\" entry 1: \"backup_mode\" must be a string, not true"},
        {R"({"jobs":[{"backup_mode":{}}]})",
         "\"jobs\" entry 1: \"backup_mode\" must be a string, not an object"},
        {R"({"config":{"keepBackups":[]}})",
         "\"config\": \"keepBackups\" must be " + count + ", not an array"},
        {R"({"config":{"keepBackups":-3}})",
         "\"config\": \"keepBackups\" must be " + count + ", not -3"},
        {R"({"config":{"keepBackups":"3"}})",
         "\"config\": \"keepBackups\" must be " + count + ", not \"3\""},
        {R"({"config":{"catchUpMissed":"yes"}})",
         "\"config\": \"catchUpMissed\" must be true or false, not \"yes\""},
        // The job by its JobID, before or after the wrong key; the key as written.
        {R"({"jobs":[{"job_id":"1"},{"Keep_Backups":-1,"job_id":"7"}]})",
         "\"jobs\" entry 2 (JobID: 7): \"Keep_Backups\" must be " + count + ", not -1"},
        {R"({"jobs":[{"job_id":"4","enabled":"yes"}]})",
         "\"jobs\" entry 1 (JobID: 4): \"enabled\" must be true or false, not \"yes\""},
        {R"([{"job_id":"3","enabled":1}])",
         "job entry 1 (JobID: 3): \"enabled\" must be true or false, not 1"},
        // The first wrong value of a job is the one named.
        {R"({"jobs":[{"enabled":1,"keep_backups":-1,"job_id":"5"}]})",
         "\"jobs\" entry 1 (JobID: 5): \"enabled\" must be true or false, not 1"},
        // A value or JobID that would garble a log line is shown escaped, and
        // a long one cut.
        {R"({"jobs":[{"job_id":"a b\n","enabled":"x\ty"}]})",
         "\"jobs\" entry 1 (JobID: \"a b\\n\"): \"enabled\" must be true or false, not "
         "\"x\\ty\""},
        {R"({"jobs":[{"job_id":"2","backup_mode":7,"enabled":")" + std::string(60, 'z') + R"("}]})",
         "\"jobs\" entry 1 (JobID: 2): \"backup_mode\" must be a string, not 7"},
        {R"({"config":{"catchUpMissed":")" + std::string(60, 'z') + R"("}})",
         "\"config\": \"catchUpMissed\" must be true or false, not \"" + std::string(40, 'z') +
             "\"..."},
    };
    for (const auto& [text, message] : cases) {
        auto r = decodeJobsFull(text);
        if (text.front() == '[') r = fail(decodeJobsLegacy(text).error());
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, message) << text;
        auto either = decodeJobsFile(text);
        ASSERT_FALSE(either) << text;
        EXPECT_EQ(either.error().message, message) << text;
        auto library = decodeJobsFileByLibrary(text);
        ASSERT_FALSE(library) << text;
        EXPECT_EQ(library.error().message, message) << text;
    }
    // The largest count reads.
    auto big = decodeJobsFull(R"({"jobs":[{"keep_backups":2147483647}]})");
    ASSERT_TRUE(big);
    EXPECT_EQ((*big->Jobs)[0].KeepBackups, 2147483647);
}

TEST(JobsFileDecode, InvalidUtf8ReadsAsReplacementAndDeepNestingFails) {
    auto r = decodeJobsFull(
        "{\"config\":{\"backupFolder\":\"a\xff"
        "b\"}}");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->config.BackupFolder,
              "a\xEF\xBF\xBD"
              "b");
    auto bom = decodeJobsFull("\xEF\xBB\xBF{\"config\":{\"backupFolder\":\"x\"}}");
    ASSERT_TRUE(bom) << bom.error().message;
    EXPECT_EQ(bom->config.BackupFolder, "x");
    std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(decodeJobsFile(deep));
}

// Every JSON form of a value reads the same, whichever of the reader's two
// paths (the fast one for plain documents, the library for the rest) takes it.
TEST(JobsFileDecode, EscapesNumbersAndSpacingOfEveryKindRead) {
    struct Case {
        std::string text;
        std::string folder;
    };
    const Case cases[] = {
        {R"({"config":{"backupFolder":"a\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\z"}})",
         "a\xC3\xA9\xF0\x9F\x98\x80/\b\f\n\r\t\"\\z"},
        {"{\"config\":{\"backupFolder\":\"\xC3\xA9\xE2\x82\xAC\"}}", "\xC3\xA9\xE2\x82\xAC"},
        {R"({"x":-12,"y":[0,1.5e3,12345678901234567890,true,false,null,{}],"config":{"backupFolder":"b"}})",
         "b"},
        {" \t\r\n{ \"config\" : { \"backupFolder\" : \"c\" } , \"jobs\" : [ ] } \n", "c"},
    };
    for (const auto& c : cases) {
        auto r = decodeJobsFull(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message;
        EXPECT_EQ(r->config.BackupFolder, c.folder) << c.text;
    }
    // Not JSON, however close: the library's message.
    for (const std::string bad : {R"({"config":{"backupFolder":"\ud83d"}})", R"({"a":01})",
                                  R"({"a":1,})", "{\"a\":\"\x01\"}", R"([1 2])", "{} x"}) {
        auto r = decodeJobsFile(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message.find("parse error"), std::string::npos)
            << bad << " -> " << r.error().message;
    }
}

// A reading that gives the text back as it goes never looks at a byte it has
// given back: the bytes given back are overwritten here at once, and the
// result must be the plain reading's. A document that needs a second reading
// after bytes went back says so instead (nullopt), unless nothing went back.
TEST(JobsFileDecode, GivingTheTextBackWhileReadingChangesNothing) {
    std::string jobs;
    for (int i = 1; i <= 20; ++i) {
        if (i > 1) jobs += ",";
        jobs += R"({"job_id":")" + std::to_string(i) + R"(","vm_name":"vm \u0026 )" +
                std::to_string(i) +
                R"(","schedule":"daily","time":"02:00","last_backup":"Never","enabled":true})";
    }
    const std::string full = R"({"config":{"backupFolder":"D:\\B"},"jobs":[)" + jobs + "]}";
    struct Case {
        std::string text;
        bool mayNeedTextAgain;  // the fast reader does not take it
    };
    const Case cases[] = {
        {full, false},
        {"[" + jobs + "]", false},  // legacy
        {"\xEF\xBB\xBF" + full, false},
        {R"({"jobs":[)" + jobs + R"(,{"job_id":5}]})", false},  // a wrong type, late
        {R"({"jobs":[)" + jobs + R"(,{"x":1.5}]})", true},      // a fraction, late
        {R"({"jobs":[)" + jobs + R"(,{"x":1.5}],"config":{"backupFolder":"z"}})", true},
        {R"({"jobs":[)" + jobs + "],}", true},          // a syntax error at the end
        {R"({"jobs":[)" + jobs, true},                  // cut short
        {"[" + jobs + ",\"a\xff\"]", false},            // not UTF-8: a repaired copy is read
        {R"({"x":1.5,"jobs":[)" + jobs + "]}", false},  // nothing given back yet
    };
    for (const auto& c : cases) {
        for (size_t step : {size_t{1}, size_t{100}, size_t{1000}}) {
            std::string text = c.text;
            size_t last = 0;
            bool ordered = true;
            const TextRelease release{[&](size_t n) {
                                          ordered = ordered && n > last && n <= text.size();
                                          std::memset(text.data(), '\x01', n);
                                          last = n;
                                      },
                                      step};
            const auto given = decodeJobsFile(text, release);
            const auto plain = decodeJobsFile(c.text);
            EXPECT_TRUE(ordered) << c.text;
            if (!given) {
                EXPECT_TRUE(c.mayNeedTextAgain) << c.text;
                EXPECT_GT(last, 0u) << c.text;
                continue;
            }
            ASSERT_EQ(given->has_value(), plain.has_value()) << c.text;
            if (plain) {
                EXPECT_EQ((*given)->config, plain->config) << c.text;
                EXPECT_EQ((*given)->legacy, plain->legacy) << c.text;
            } else {
                EXPECT_EQ(given->error().message, plain.error().message) << c.text;
            }
        }
    }
}

}  // namespace
}  // namespace tolm

namespace tolm {
namespace {

// The checksum settings: written only when set, after the settings before
// them, read back in any letter case; a wrong value is named like the
// others; the job's value wins over config's, absent is off.
TEST(JobsFileOptionalSettings, VerifyBackupsSettings) {
    JobsConfig c;
    c.config.BackupFolder = "B";
    c.config.CatchUpMissed = true;
    c.config.VerifyBackups = true;
    Job plain = job("1", "a", "daily", "02:00", "", "", "Never", true);
    Job on = plain;
    on.JobID = "2";
    on.LastFailure = "2025-01-01 02:00:00";
    on.VerifyBackups = false;
    Job alone = plain;
    alone.JobID = "3";
    alone.VerifyBackups = true;
    c.Jobs = std::vector<Job>{plain, on, alone};
    const std::string text = encodeJobsFile(c);
    EXPECT_NE(text.find("    \"catchUpMissed\": true,\n    \"verifyBackups\": true\n  },"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"last_failure\": \"2025-01-01 02:00:00\",\n"
                        "      \"verify_backups\": false\n    },"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"enabled\": true,\n      \"verify_backups\": true\n    }\n"),
              std::string::npos)
        << text;
    auto back = decodeJobsFull(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
    JobsConfig only;
    only.config.VerifyBackups = false;
    EXPECT_EQ(encodeJobsFile(only),
              "{\n  \"config\": {\n    \"backupFolder\": \"\",\n    \"verifyBackups\": false\n"
              "  },\n  \"jobs\": null\n}");

    auto read = decodeJobsFile(R"({"config":{"VERIFYBACKUPS":true},)"
                               R"("jobs":[{"job_id":"1","Verify_Backups":false}]})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->config.config.VerifyBackups, true);
    EXPECT_EQ((*read->config.Jobs)[0].VerifyBackups, false);

    const std::pair<std::string, std::string> wrong[] = {
        {R"({"config":{"verifyBackups":"yes"}})",
         "\"config\": \"verifyBackups\" must be true or false, not \"yes\""},
        {R"({"jobs":[{"job_id":"4","verify_backups":1}]})",
         "\"jobs\" entry 1 (JobID: 4): \"verify_backups\" must be true or false, not 1"},
    };
    for (const auto& [bad, message] : wrong) {
        for (auto r : {decodeJobsFile(bad), decodeJobsFileByLibrary(bad)}) {
            ASSERT_FALSE(r) << bad;
            EXPECT_EQ(r.error().message, message);
        }
    }

    struct Case {
        std::optional<bool> job, config;
        bool verify;
    };
    const Case cases[] = {{{}, {}, false},  {{}, true, true},     {{}, false, false},
                          {true, {}, true}, {false, true, false}, {true, false, true}};
    for (const Case& k : cases) {
        Job j = plain;
        j.VerifyBackups = k.job;
        EXPECT_EQ(verifyBackupsOf(j, k.config), k.verify);
    }
}

}  // namespace
}  // namespace tolm
