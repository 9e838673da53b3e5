// Events for the system's own log (the Windows Application event log, syslog
// on POSIX): what an administrator's monitoring watches, beside the log file.
#pragma once

#include <string>

namespace tolm {

enum class EventType { Information, Warning, Error };

// Stable event IDs, one per kind of event (1 to 1000, which the registered
// message file shows with the text as given). Listed in the README; never
// renumber them.
namespace event_id {
inline constexpr int kServiceStarted = 100;   // information
inline constexpr int kServiceStopped = 101;   // information
inline constexpr int kStartupFailed = 102;    // error
inline constexpr int kBackupCompleted = 200;  // information
inline constexpr int kBackupFailed = 201;     // error
inline constexpr int kBackupCancelled = 202;  // warning
inline constexpr int kBackupPruned = 203;     // information
inline constexpr int kPruneFailed = 204;      // warning
inline constexpr int kMissedRun = 205;        // warning
// A checkpoint backup could not remove a checkpoint: its own after the
// export, or one an earlier run of the job left behind.
inline constexpr int kCheckpointNotRemoved = 210;  // warning
// The checksums of a backup could not all be recorded (a file gone, a read
// error): its verification failed; the backup itself was made and is kept.
inline constexpr int kChecksumsFailed = 310;  // error
inline constexpr int kBackupTooOld = 206;     // warning

// The jobs file cannot be read: at the start, or after a change.
inline constexpr int kJobsFileUnreadable = 103;  // error

// The verification of a backup and the restore of one.
inline constexpr int kBackupVerified = 300;            // information
inline constexpr int kBackupVerificationFailed = 301;  // error
inline constexpr int kBackupRestored = 302;            // information
}  // namespace event_id

// Where events go. Implementations are safe to call from several threads at
// once and never fail their caller (an event that cannot be written is
// dropped).
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void report(EventType type, int id, const std::string& text) = 0;
};

}  // namespace tolm
