#include "sim_script.h"

namespace hvsim {
namespace {

// Length in bytes of the single-quote character at `pos`, or 0 when there is
// none. U+2018..U+201B are E2 80 98..9B in UTF-8.
std::size_t quoteLength(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    if (text[pos] == '\'') return 1;
    if (pos + 2 < text.size() && static_cast<unsigned char>(text[pos]) == 0xE2 &&
        static_cast<unsigned char>(text[pos + 1]) == 0x80) {
        unsigned char third = static_cast<unsigned char>(text[pos + 2]);
        if (third >= 0x98 && third <= 0x9B) return 3;
    }
    return 0;
}

class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        if (text_.substr(pos_).substr(0, expected.size()) != expected) return false;
        pos_ += expected.size();
        return true;
    }

    bool verbatim(std::string& out) { return readVerbatimString(text_, pos_, out); }

    // ([WildcardPattern]::Escape('name')): the cmdlets take -Name as a
    // pattern, and the escape makes it match the literal name only.
    bool vmName(std::string& out) {
        return literal("([WildcardPattern]::Escape(") && verbatim(out) && literal("))");
    }

    bool integer(long long& out) {
        std::size_t start = pos_;
        bool negative = literal("-");
        std::size_t digits = 0;
        long long value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (++digits > 15) return false;
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        if (digits == 0) {
            pos_ = start;
            return false;
        }
        out = negative ? -value : value;
        return true;
    }

    bool letter(char& out) {
        if (pos_ >= text_.size()) return false;
        char c = text_[pos_];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
        out = c;
        ++pos_;
        return true;
    }

    bool atEnd() const { return pos_ == text_.size(); }
    std::size_t position() const { return pos_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<Script> parseVmScript(std::string_view text) {
    Script s;
    {
        Cursor c(text);
        if (c.literal("(Get-VM -Name ") && c.vmName(s.vm) && c.literal(").State") && c.atEnd()) {
            s.kind = ScriptKind::State;
            return s;
        }
    }
    {
        Cursor c(text);
        if (c.literal("Stop-VM -Name ") && c.vmName(s.vm) && c.literal(" -Force -Confirm:$false") &&
            c.atEnd()) {
            s.kind = ScriptKind::Shutdown;
            return s;
        }
    }
    {
        Cursor c(text);
        if (c.literal("$deadline = (Get-Date).AddSeconds(") && c.integer(s.seconds) &&
            c.literal("); while ((Get-VM -Name ") && c.vmName(s.vm) &&
            c.literal(").State -notin 'Off','OffCritical') { if ((Get-Date) -ge $deadline) { ")) {
            s.throwOffset = c.position();
            if (c.literal("throw ") && c.verbatim(s.throwMessage) &&
                c.literal(" }; Start-Sleep -Seconds 5 }") && c.atEnd()) {
                s.kind = ScriptKind::Wait;
                return s;
            }
        }
    }
    {
        Cursor c(text);
        if (c.literal("Export-VM -Name ") && c.vmName(s.vm) && c.literal(" -Path ") &&
            c.verbatim(s.path)) {
            s.live = c.literal(" -CaptureLiveState CaptureDataConsistentState");
            if (c.atEnd()) {
                s.kind = ScriptKind::Export;
                return s;
            }
        }
    }
    {
        Cursor c(text);
        std::string again;
        if (c.literal(
                "$ErrorActionPreference = 'Stop'; $step = 'shutdown'; try { Stop-VM -Name ") &&
            c.vmName(s.vm) &&
            c.literal(" -Force -Confirm:$false; $step = 'wait until off'; $deadline = "
                      "(Get-Date).AddSeconds(") &&
            c.integer(s.seconds) && c.literal("); while ((Get-VM -Name ") && c.vmName(again) &&
            again == s.vm &&
            c.literal(").State -notin 'Off','OffCritical') { if ((Get-Date) -ge $deadline) { ")) {
            s.throwOffset = c.position();
            if (c.literal("throw ") && c.verbatim(s.throwMessage) &&
                c.literal(
                    " }; Start-Sleep -Seconds 1 }; $step = 'checkpoint'; Checkpoint-VM -Name ") &&
                c.vmName(again) && again == s.vm && c.literal(" -SnapshotName ") &&
                c.verbatim(s.checkpoint) &&
                c.literal(" } catch { throw ('The ' + $step + ' failed: ' + $_) } finally { if "
                          "((Get-VM -Name ") &&
                c.vmName(again) && again == s.vm &&
                c.literal(").State -in 'Off','OffCritical') { try { Start-VM -Name ") &&
                c.vmName(again) && again == s.vm &&
                c.literal(" } catch { throw ('The start failed: ' + $_) } } }") && c.atEnd()) {
                s.kind = ScriptKind::Outage;
                return s;
            }
        }
    }
    {
        Cursor c(text);
        if (c.literal("Get-VMSnapshot -VMName ") && c.vmName(s.vm) &&
            c.literal(" | Select-Object -ExpandProperty Name") && c.atEnd()) {
            s.kind = ScriptKind::ListCheckpoints;
            return s;
        }
    }
    {
        Cursor c(text);
        if (c.literal("Export-VMSnapshot -VMName ") && c.vmName(s.vm) && c.literal(" -Name ") &&
            c.vmName(s.checkpoint) && c.literal(" -Path ") && c.verbatim(s.path) && c.atEnd()) {
            s.kind = ScriptKind::ExportCheckpoint;
            return s;
        }
    }
    {
        Cursor c(text);
        if (c.literal("Remove-VMSnapshot -VMName ") && c.vmName(s.vm) && c.literal(" -Name ") &&
            c.vmName(s.checkpoint) && c.literal(" -Confirm:$false") && c.atEnd()) {
            s.kind = ScriptKind::RemoveCheckpoint;
            return s;
        }
    }
    {
        Cursor c(text);
        if (c.literal("Save-VM -Name ") && c.vmName(s.vm) && c.atEnd()) {
            s.kind = ScriptKind::Save;
            return s;
        }
    }
    {
        Cursor c(text);
        if (c.literal("Start-VM -Name ") && c.vmName(s.vm) && c.atEnd()) {
            s.kind = ScriptKind::Start;
            return s;
        }
    }
    return std::nullopt;
}

}  // namespace

bool readVerbatimString(std::string_view text, std::size_t& pos, std::string& out) {
    std::size_t at = pos;
    std::size_t open = quoteLength(text, at);
    if (open == 0) return false;
    at += open;
    std::string value;
    while (at < text.size()) {
        std::size_t first = quoteLength(text, at);
        if (first == 0) {
            value += text[at++];
            continue;
        }
        std::size_t second = quoteLength(text, at + first);
        if (second == 0) {
            pos = at + first;
            out = std::move(value);
            return true;
        }
        value += text.substr(at, first);
        at += first + second;
    }
    return false;  // no closing quote
}

std::optional<Script> parseScript(std::string_view text) {
    if (text == "Get-VM | Select-Object -ExpandProperty Name") {
        Script s;
        s.kind = ScriptKind::List;
        return s;
    }
    {
        Cursor c(text);
        Script s;
        if (c.literal(
                "Get-WmiObject -Class Win32_LogicalDisk | Where-Object {$_.DeviceID -eq \"") &&
            c.letter(s.drive) && c.literal(":\"} | Select-Object Size,FreeSpace,VolumeName") &&
            c.atEnd()) {
            s.kind = ScriptKind::Drive;
            return s;
        }
    }
    return parseVmScript(text);
}

const char* commandName(ScriptKind kind) {
    switch (kind) {
        case ScriptKind::State:
            return "state";
        case ScriptKind::Shutdown:
            return "shutdown";
        case ScriptKind::Wait:
            return "wait";
        case ScriptKind::Export:
            return "export";
        case ScriptKind::Start:
            return "start";
        case ScriptKind::List:
            return "list";
        case ScriptKind::Drive:
            return "drive";
        case ScriptKind::Save:
            return "save";
        case ScriptKind::Outage:
            return "checkpoint";
        case ScriptKind::ListCheckpoints:
            return "list_checkpoints";
        case ScriptKind::ExportCheckpoint:
            return "export_checkpoint";
        case ScriptKind::RemoveCheckpoint:
            return "remove_checkpoint";
    }
    return "?";
}

}  // namespace hvsim
