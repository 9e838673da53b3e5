#pragma once

namespace tolm {

// Ends the process at once with `code` after flushing the console streams and
// the log, and putting the console's code pages back
// (platform::restoreConsole). No destructors or atexit handlers run, so
// threads that still use process-wide state (a backup in progress, the
// monitor) are cut off cleanly instead of racing static destruction.
[[noreturn]] void exitProcess(int code);

}  // namespace tolm
