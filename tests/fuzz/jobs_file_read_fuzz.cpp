// Any bytes as the jobs file, read in both forms.
//
// Properties:
//  - decodeJobsFile succeeds exactly when the full or the legacy reading
//    does, and returns the full reading when there is one, else the legacy
//    one (marked legacy, with no backup folder);
//  - every text read is valid UTF-8;
//  - a reading that gives the text back as it goes never reads a byte it
//    gave back (they are overwritten at once here), and ends as the plain
//    reading does, or asks for the text again once it gave some back;
//  - whatever reads writes back: encodeJobsFile of it reads back in the full
//    form to the same records, and writing those again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "jobs_text.h"
#include "store/jobs_file.h"

namespace tolm::fuzz {
namespace {

void checkTexts(const JobsConfig& c) {
    FUZZ_CHECK(isValidUtf8(c.config.BackupFolder), "{}", describe(c));
    if (!c.Jobs) return;
    for (const Job& j : *c.Jobs) {
        for (const std::string* s :
             {&j.JobID, &j.VMName, &j.Schedule, &j.Time, &j.Day, &j.Date, &j.LastBackup})
            FUZZ_CHECK(isValidUtf8(*s), "{}", describe(j));
    }
}

void checkGivingBack(std::string_view text, const Result<JobsFileContent>& plain) {
    std::string copy(text);
    size_t last = 0;
    const TextRelease release{[&](size_t n) {
                                  FUZZ_CHECK(n > last && n <= copy.size(), "{} after {}", n, last);
                                  std::memset(copy.data(), '\x01', n);
                                  last = n;
                              },
                              1 + text.size() % 97};
    const auto given = decodeJobsFile(copy, release);
    if (!given) {
        FUZZ_CHECK(last > 0, "asked for the text again without giving any back");
        return;
    }
    FUZZ_CHECK(given->has_value() == plain.has_value(), "given back: {}, plain: {}",
               given->has_value(), plain.has_value());
    if (plain) {
        FUZZ_CHECK((*given)->config == plain->config && (*given)->legacy == plain->legacy,
                   "given back: {}\nplain: {}", describe((*given)->config),
                   describe(plain->config));
    } else {
        FUZZ_CHECK(given->error().message == plain.error().message, "given back: {}\nplain: {}",
                   given->error().message, plain.error().message);
    }
}

void checkRoundTrip(const JobsConfig& c) {
    const std::string written = encodeJobsFile(c);
    auto back = decodeJobsFull(written);
    FUZZ_CHECK(back.has_value(), "{}\nwritten:\n{}\nread back: {}", describe(c), written,
               back ? "" : back.error().message);
    FUZZ_CHECK(*back == c, "before: {}\nafter: {}\nwritten:\n{}", describe(c), describe(*back),
               written);
    FUZZ_CHECK(encodeJobsFile(*back) == written, "{}", written);
    auto any = decodeJobsFile(written);
    FUZZ_CHECK(any && !any->legacy && any->config == c, "{}", written);
}

}  // namespace
}  // namespace tolm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolm;
    using namespace tolm::fuzz;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto full = decodeJobsFull(text);
    const auto legacy = decodeJobsLegacy(text);
    const auto any = decodeJobsFile(text);
    checkGivingBack(text, any);

    FUZZ_CHECK(any.has_value() == (full.has_value() || legacy.has_value()),
               "decodeJobsFile {}, full {}, legacy {}", any.has_value(), full.has_value(),
               legacy.has_value());
    if (!any) {
        FUZZ_CHECK(!any.error().message.empty(), "a failed reading says why");
        return 0;
    }
    if (full) {
        FUZZ_CHECK(!any->legacy && any->config == *full, "{}", describe(any->config));
    } else {
        JobsConfig expected;
        expected.Jobs = *legacy;
        FUZZ_CHECK(any->legacy && any->config == expected, "{}", describe(any->config));
    }
    checkTexts(any->config);
    checkRoundTrip(any->config);
    return 0;
}
