// Recognises the PowerShell scripts the backup agent sends, and nothing else.
// Each script has one fixed shape; only the VM name, the export path, the
// wait bound with its message and the drive letter vary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hvsim {

enum class ScriptKind {
    State,
    Shutdown,
    Wait,
    Export,
    Start,
    List,
    Drive,
    Save,
    Outage,            // the checkpoint backup's outage: stop, wait, checkpoint, start
    ListCheckpoints,   // Get-VMSnapshot ... | Select-Object -ExpandProperty Name
    ExportCheckpoint,  // Export-VMSnapshot
    RemoveCheckpoint,  // Remove-VMSnapshot
};

struct Script {
    ScriptKind kind = ScriptKind::List;
    std::string vm;               // literal VM name (State, Shutdown, Wait, Export, Start)
    std::string path;             // export folder (Export)
    bool live = false;            // Export from a production checkpoint of the running VM
    long long seconds = 0;        // bound of the wait loop (Wait)
    std::string throwMessage;     // what the wait loop throws at its deadline (Wait)
    std::size_t throwOffset = 0;  // byte offset of `throw` in the script (Wait)
    char drive = 0;               // drive letter as written (Drive)
    std::string checkpoint;       // checkpoint name (Outage, ExportCheckpoint, RemoveCheckpoint)
};

// The script's meaning, or nullopt for any text that is not exactly one of
// the known shapes.
std::optional<Script> parseScript(std::string_view text);

// Reads a PowerShell verbatim string starting at `pos`. U+0027 and the
// typographic quotes U+2018..U+201B all open, close and escape: a quote
// character followed by another one is one literal quote character, the
// first of the two. Advances `pos` past the closing quote.
bool readVerbatimString(std::string_view text, std::size_t& pos, std::string& out);

// The name failure entries in host.json use: state, shutdown, wait, export,
// start, list, drive, save, checkpoint (the outage), list_checkpoints,
// export_checkpoint, remove_checkpoint.
const char* commandName(ScriptKind kind);

}  // namespace hvsim
