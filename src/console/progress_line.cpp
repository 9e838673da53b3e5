#include "console/progress_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/duration_text.h"

namespace tolm {

namespace {

// `text` cut to at most `width` characters (UTF-8 sequences kept whole), then
// padded with spaces to exactly `width` characters.
std::string fitted(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0) {
            len = 4;
        } else if (c >= 0xE0) {
            len = 3;
        } else if (c >= 0xC0) {
            len = 2;
        }
        if (chars == width) break;
        out.append(text, i, len);
        ++chars;
        i += len;
    }
    out.append(width - chars, ' ');
    return out;
}

}  // namespace

std::string progressText(const BackupProgress& p) {
    std::string text = fmt::format("Backup of VM '{}': {}, {} elapsed", p.vm, stepText(p.step),
                                   durationText(p.elapsed));
    if (p.written)
        text += fmt::format(", {:.2f} MB written", static_cast<double>(*p.written) / 1048576.0);
    return text;
}

ConsoleProgressLine::ConsoleProgressLine(std::ostream& out, bool isTerminal, int columns)
    : out_(out),
      isTerminal_(isTerminal),
      width_(static_cast<std::size_t>(std::max(columns, 2) - 1)) {}

void ConsoleProgressLine::progress(const BackupProgress& p) {
    if (!isTerminal_) return;
    out_ << '\r' << fitted(progressText(p), width_);
    out_.flush();
    drawn_ = true;
}

void ConsoleProgressLine::done() {
    if (!drawn_) return;
    out_ << '\r' << std::string(width_, ' ') << '\r';
    out_.flush();
    drawn_ = false;
}

}  // namespace tolm
