#include "backup/export_name.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace tolm {
namespace {

bool isDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "_<n>" with n from 2 to kMaxExportFolderNumber, written without leading
// zeros: the suffix of a taken name.
bool isNumberSuffix(std::string_view s) {
    if (s.size() < 2 || s[0] != '_' || s[1] == '0' || !isDigits(s.substr(1))) return false;
    if (s.size() > 4) return false;
    const int n = std::stoi(std::string(s.substr(1)));
    return n >= 2 && n <= kMaxExportFolderNumber;
}

}  // namespace

std::string exportFolderName(std::string_view vm, SystemTime t, int number) {
    std::string name = cleanFolderName(vm) + "_" + formatFolderStamp(t);
    if (number > 1) name += fmt::format("_{}", number);
    return name;
}

bool isExportFolderName(std::string_view name, std::string_view vmPart) {
    if (name.size() < vmPart.size() + 16) return false;
    if (name.substr(0, vmPart.size()) != vmPart) return false;
    std::string_view s = name.substr(vmPart.size());
    if (!(s[0] == '_' && isDigits(s.substr(1, 8)) && s[9] == '_' && isDigits(s.substr(10, 6))))
        return false;
    return s.size() == 16 || isNumberSuffix(s.substr(16));
}

}  // namespace tolm
