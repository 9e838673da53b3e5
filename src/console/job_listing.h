// The job table of `tolm -lb`.
#pragma once

#include <string>
#include <string_view>

#include "console/console_context.h"

namespace tolm {

// Reads the jobs file named by the context's store (not the in-memory list)
// and prints the table of jobs with a status word per job and a footer, or
// one line saying why there is none.
void listBackups(ConsoleContext& ctx);

// The same table for a run that has just loaded the jobs file into the
// context's store: lists the list that load read, without reading and
// decoding the file a second time. When the store holds no successful load
// it falls back to listBackups, which reports why the file cannot be listed.
// REQUIRES: the store's list is still what its last loadJobs read.
void listLoadedBackups(ConsoleContext& ctx);

// Table cell helpers. Texts are measured and cut in bytes of their UTF-8
// form, but a cut never splits a character; widths count characters.

// `text` when it is at most `maxBytes` long, otherwise its first
// `maxBytes - 3` bytes (fewer when that would split a character) and "...".
std::string shortenCell(std::string_view text, size_t maxBytes);
// `text` filled with spaces on the right to `width` characters.
std::string padCell(std::string_view text, size_t width);

}  // namespace tolm
