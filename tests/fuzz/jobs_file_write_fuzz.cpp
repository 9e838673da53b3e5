// Any job records written as the jobs file and read back.
//
// Properties:
//  - what encodeJobsFile writes always reads back in the full form, as the
//    full form, whatever the texts hold (quotes, controls, "<>&", U+2028,
//    bytes that are not UTF-8);
//  - every text reads back unchanged, except that each byte that is not part
//    of valid UTF-8 reads as U+FFFD; the list's "never created" state and
//    every Enabled flag survive;
//  - the written text is valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "jobs_text.h"
#include "store/jobs_file.h"

namespace tolm::fuzz {
namespace {

std::string text(FuzzedDataProvider& in) {
    return in.ConsumeRandomLengthString(64);
}

JobsConfig consumeConfig(FuzzedDataProvider& in) {
    JobsConfig c;
    c.config.BackupFolder = text(in);
    if (in.ConsumeBool()) {
        c.Jobs.emplace();
        const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
        for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
            Job j;
            j.JobID = text(in);
            j.VMName = text(in);
            j.Schedule = text(in);
            j.Time = text(in);
            j.Day = text(in);
            j.Date = text(in);
            j.LastBackup = text(in);
            j.Enabled = in.ConsumeBool();
            c.Jobs->push_back(std::move(j));
        }
    }
    return c;
}

JobsConfig expectedAfterReading(JobsConfig c) {
    c.config.BackupFolder = replaceInvalidUtf8(c.config.BackupFolder);
    if (c.Jobs) {
        for (Job& j : *c.Jobs) {
            for (std::string* s :
                 {&j.JobID, &j.VMName, &j.Schedule, &j.Time, &j.Day, &j.Date, &j.LastBackup})
                *s = replaceInvalidUtf8(*s);
        }
    }
    return c;
}

}  // namespace
}  // namespace tolm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolm;
    using namespace tolm::fuzz;
    FuzzedDataProvider in(data, size);
    const JobsConfig c = consumeConfig(in);
    const std::string written = encodeJobsFile(c);
    FUZZ_CHECK(isValidUtf8(written), "{}\nwritten:\n{}", describe(c), written);

    const auto back = decodeJobsFile(written);
    FUZZ_CHECK(back.has_value(), "{}\nwritten:\n{}\nerror: {}", describe(c), written,
               back ? "" : back.error().message);
    FUZZ_CHECK(!back->legacy, "{}", written);
    const JobsConfig expected = expectedAfterReading(c);
    FUZZ_CHECK(back->config == expected, "wrote: {}\nread: {}\nexpected: {}\nwritten:\n{}",
               describe(c), describe(back->config), describe(expected), written);
    return 0;
}
