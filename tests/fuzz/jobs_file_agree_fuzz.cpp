// Any bytes as the jobs file, read by the quick reader, by the library's
// parser alone, and by a reading of this target's own over nlohmann's DOM.
//
// Properties:
//  - decodeJobsFile and decodeJobsFileByLibrary give the same result: the
//    same records and form when the text reads, the same error text when it
//    does not;
//  - where the DOM reading models the text (jobs_dom.h), decodeJobsFile
//    gives its result too: the two readers share the program's field
//    handling, the DOM reading shares none of it;
//  - the reading that gives the text back as it goes gives that result too,
//    or asks for the text again once it gave some back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "jobs_dom.h"
#include "jobs_text.h"
#include "store/jobs_file.h"

namespace tolm::fuzz {
namespace {

std::string outcome(const Result<JobsFileContent>& r) {
    if (!r) return "error: " + r.error().message;
    return fmt::format("{}{}", r->legacy ? "legacy " : "", describe(r->config));
}

bool same(const Result<JobsFileContent>& a, const Result<JobsFileContent>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error().message == b.error().message;
    return a->legacy == b->legacy && a->config == b->config;
}

// The DOM reading decides what a file holds, and whether it reads at all;
// the wording of an error is the program's own (the two program readers are
// held to the same text above).
bool sameReading(const Result<JobsFileContent>& a, const Result<JobsFileContent>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->legacy == b->legacy && a->config == b->config);
}

// decodeJobsFile giving back pages of a copy of `text`, which are overwritten
// at once; nullopt when it asked for the text again.
std::optional<Result<JobsFileContent>> givingBack(std::string_view text) {
    std::string copy(text);
    size_t last = 0;
    const TextRelease release{[&](size_t n) {
                                  FUZZ_CHECK(n > last && n <= copy.size(), "{} after {}", n, last);
                                  std::memset(copy.data(), '\x01', n);
                                  last = n;
                              },
                              1 + text.size() % 61};
    auto given = decodeJobsFile(copy, release);
    if (!given) FUZZ_CHECK(last > 0, "asked for the text again without giving any back");
    return given;
}

}  // namespace
}  // namespace tolm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolm;
    using namespace tolm::fuzz;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto library = decodeJobsFileByLibrary(text);
    const auto quick = decodeJobsFile(text);
    FUZZ_CHECK(same(quick, library), "quick:   {}\nlibrary: {}", outcome(quick), outcome(library));
    if (const auto tree = domReading(text))
        FUZZ_CHECK(sameReading(quick, *tree), "quick: {}\nDOM:   {}", outcome(quick),
                   outcome(*tree));
    if (const auto given = givingBack(text))
        FUZZ_CHECK(same(*given, library), "given back: {}\nlibrary:    {}", outcome(*given),
                   outcome(library));
    return 0;
}
