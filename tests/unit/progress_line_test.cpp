#include "console/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tolm {
namespace {

BackupProgress event(BackupStep step, int seconds, std::optional<std::int64_t> written = {}) {
    BackupProgress p;
    p.vm = "Web01";
    p.step = step;
    p.elapsed = std::chrono::seconds(seconds);
    p.written = written;
    return p;
}

TEST(ProgressLine, TextOfEachStep) {
    struct Case {
        BackupProgress p;
        std::string text;
    };
    const Case cases[] = {
        {event(BackupStep::ShuttingDown, 0), "Backup of VM 'Web01': shutting down, 0s elapsed"},
        {event(BackupStep::WaitingUntilOff, 75),
         "Backup of VM 'Web01': waiting until off, 1m15s elapsed"},
        {event(BackupStep::Exporting, 3725, 1572864),
         "Backup of VM 'Web01': exporting, 1h2m5s elapsed, 1.50 MB written"},
        {event(BackupStep::Exporting, 10, 0),
         "Backup of VM 'Web01': exporting, 10s elapsed, 0.00 MB written"},
        {event(BackupStep::Exporting, 10), "Backup of VM 'Web01': exporting, 10s elapsed"},
        {event(BackupStep::Starting, 600), "Backup of VM 'Web01': starting, 10m0s elapsed"},
    };
    for (const auto& c : cases) EXPECT_EQ(progressText(c.p), c.text);
}

TEST(ProgressLine, RedrawsOneLineInPlaceAndClearsItWhenDone) {
    std::ostringstream out;
    ConsoleProgressLine line(out, true, 61);
    line.progress(event(BackupStep::WaitingUntilOff, 5));
    line.progress(event(BackupStep::Exporting, 20, 1048576));
    const std::string first = "Backup of VM 'Web01': waiting until off, 5s elapsed";
    const std::string second = "Backup of VM 'Web01': exporting, 20s elapsed, 1.00 MB written";
    // 60 characters per draw: one short of the width, so the cursor never
    // reaches the last column; the second text is cut to fit.
    EXPECT_EQ(out.str(),
              "\r" + first + std::string(60 - first.size(), ' ') + "\r" + second.substr(0, 60));
    out.str("");
    line.done();
    EXPECT_EQ(out.str(), "\r" + std::string(60, ' ') + "\r");
    out.str("");
    line.done();  // nothing drawn since
    EXPECT_EQ(out.str(), "");
}

TEST(ProgressLine, CutsBetweenCharactersNotInsideThem) {
    std::ostringstream out;
    ConsoleProgressLine line(out, true, 20);
    BackupProgress p = event(BackupStep::Exporting, 1);
    p.vm = "Сервер-Ü";
    line.progress(p);
    // 19 characters: "Backup of VM 'Серве" is 14 ASCII and 5 two-byte characters.
    EXPECT_EQ(out.str(), "\rBackup of VM 'Серве");
}

TEST(ProgressLine, NotATerminalWritesNothing) {
    std::ostringstream out;
    ConsoleProgressLine line(out, false, 80);
    line.progress(event(BackupStep::Exporting, 20, 1048576));
    line.done();
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tolm
