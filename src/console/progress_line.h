// The progress of a backup on the console, as one line that is redrawn in
// place.
#pragma once

#include <ostream>
#include <string>

#include "backup/backup_progress.h"

namespace tolm {

// The text of one progress event, e.g. "Backup of VM 'Web01': exporting,
// 1m20s elapsed, 12.50 MB written".
std::string progressText(const BackupProgress& p);

// Draws each event as "\r", its text and spaces up to `columns` - 1 (so the
// rest of the previous text is cleared and the cursor never reaches the last
// column, where a terminal would wrap); a text too long for that is cut.
// done() clears the line and leaves the cursor at its start, so the text
// written next does not follow a progress text. When `isTerminal` is false
// nothing is written at all.
class ConsoleProgressLine : public BackupObserver {
  public:
    ConsoleProgressLine(std::ostream& out, bool isTerminal, int columns);
    void progress(const BackupProgress& p) override;
    void done() override;

  private:
    std::ostream& out_;
    const bool isTerminal_;
    const std::size_t width_;  // characters drawn per line
    bool drawn_ = false;
};

}  // namespace tolm
