// The check of an export folder's files against its manifest: the first
// and cheapest step of verifying a backup.
#pragma once

#include <string>
#include <vector>

#include "backup/retention.h"
#include "base/cancel.h"
#include "base/error.h"
#include "platform/folder_tree.h"

namespace tolm {

// One file of an export that does not match its manifest.
struct ExportFileProblem {
    std::string file;     // '/'-separated path relative to the export folder
    std::string problem;  // what is wrong with it, e.g. "missing", "checksum differs"
    bool operator==(const ExportFileProblem&) const = default;
};

// Checks the files of the export folder `exportFolder` against `manifest`:
// every file the manifest lists is there as a regular file (no link) with
// its recorded size and, where the manifest records one, its SHA-256; and
// no other entry lies inside the VM's folder (a file the manifest lacks, a
// link, anything that is not a regular file). The manifest file itself
// and the manifest's own temporary files are not counted. The problems in
// the order of the files' paths; none when the export matches. Fails only
// when the check cannot run at all (the folder cannot be listed, or the
// manifest is not complete) or `cancel` was cancelled (kind Cancelled).
Result<std::vector<ExportFileProblem>> checkExportFiles(const platform::OpenFolder& exportFolder,
                                                        const Manifest& manifest,
                                                        const CancelToken* cancel = nullptr);

// The size and SHA-256 of the file at `path` ('/'-separated, relative to
// `exportFolder`), reached one folder at a time without following a link.
Result<platform::FileHash> hashExportFile(const platform::OpenFolder& exportFolder,
                                          const std::string& path,
                                          const CancelToken* cancel = nullptr);

}  // namespace tolm
