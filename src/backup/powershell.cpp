#include "backup/powershell.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/child_output.h"
#include "platform/process.h"

namespace tolm {

namespace {

// The script's own line in a record's position lines: "+ Get-VM ...", at the
// start of the line ("+" alone for an empty line).
bool isScriptLine(std::string_view line) {
    return line.starts_with("+ ") || line == "+";
}

// An item of the record's detail list: "    + CategoryInfo : ...", indented.
bool isDetailLine(std::string_view line) {
    const size_t text = line.find_first_not_of(" \t");
    return text != std::string_view::npos && text > 0 && line.substr(text).starts_with("+ ");
}

}  // namespace

std::string errorRecordMessage(std::string_view output) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    std::vector<std::string> message;
    auto take = [&message](std::string_view line) {
        std::string text = trimSpace(line);
        if (!text.empty()) message.push_back(std::move(text));
    };
    size_t i = 0;
    for (; i < lines.size() && !isScriptLine(lines[i]) && !isDetailLine(lines[i]); ++i)
        take(lines[i]);
    if (i < lines.size() && isScriptLine(lines[i])) {
        // The line before the script's own is the position line, in the
        // host's language ("At line:1 char:5", "In Zeile:1 Zeichen:5").
        if (!message.empty()) message.pop_back();
        // A parse error puts its message after the position lines instead.
        if (message.empty()) {
            while (i < lines.size() && isScriptLine(lines[i])) ++i;
            for (; i < lines.size() && !isDetailLine(lines[i]); ++i) take(lines[i]);
        }
    }
    // The console wraps long lines at a blank; a blank joins them again.
    std::string text;
    for (const std::string& line : message) {
        if (!text.empty()) text += ' ';
        text += line;
    }
    return text;
}

std::string failureReason(const PowerShellRun& run) {
    const std::string failure = run.failure ? run.failure->message : std::string();
    const std::string printed = errorRecordMessage(run.output);
    if (printed.empty()) return failure;
    return failure.empty() ? printed : fmt::format("{}: {}", failure, printed);
}

namespace {

class SystemPowerShell final : public PowerShell {
  public:
    PowerShellRun run(const std::string& script) override { return runWith(script, nullptr); }
    PowerShellRun runCancellable(const std::string& script, const CancelToken& cancel) override {
        if (cancel.cancelled()) return PowerShellRun{"", Error(kPowerShellCancelled)};
        return runWith(script, &cancel);
    }

  private:
    static PowerShellRun runWith(const std::string& script, const CancelToken* cancel) {
        // No profile: a profile's output would land in the answers and its
        // definitions would run inside every script.
        auto r = platform::runProcess(
            "powershell", {"-NoProfile", "-NonInteractive", "-Command", script}, cancel);
        if (!r) return PowerShellRun{"", r.error()};
        PowerShellRun out{platform::consoleOutputToUtf8(r->output), std::nullopt};
        // A script that finished before the cancel reached it keeps its result.
        if (r->exitCode != 0)
            out.failure = cancel != nullptr && cancel->cancelled()
                              ? Error(kPowerShellCancelled)
                              : Error(ErrorKind::Unavailable, powerShellExitText(r->exitCode));
        return out;
    }
};

}  // namespace

std::string powerShellExitText(int code) {
    if (code >= 0 && code <= 255) return fmt::format("powershell exited with status {}", code);
    return fmt::format("powershell exited with status {} (0x{:08X})", code,
                       static_cast<uint32_t>(code));
}

PowerShell& systemPowerShell() {
    static SystemPowerShell* ps = new SystemPowerShell();
    return *ps;
}

}  // namespace tolm
