#include "backup/vm_state.h"

#include <array>

#include <fmt/format.h>

namespace tolm {
namespace {

constexpr std::string_view kCritical = "Critical";

// The states that are neither running nor off, without "Critical".
constexpr std::array<std::string_view, 12> kAsItIs = {
    "Saved",  "Paused",  "Hibernated", "FastSaved",  "Starting", "Stopping",
    "Saving", "Pausing", "Resuming",   "FastSaving", "Reset",    "ComponentServicing"};

}  // namespace

VMStateAction vmStateAction(std::string_view word) {
    // Hyper-V gives a ...Critical form of every word but Other when the
    // VM's health is not OK (its storage is missing, for example); the VM
    // is in the state all the same.
    std::string_view base = word;
    if (base.size() > kCritical.size() && base.ends_with(kCritical))
        base.remove_suffix(kCritical.size());
    if (base == "Running") return VMStateAction::Running;
    if (base == "Off") return VMStateAction::Off;
    for (std::string_view w : kAsItIs)
        if (base == w) return VMStateAction::AsItIs;
    return VMStateAction::Refused;
}

std::string refusedStateText(std::string_view vm, std::string_view word) {
    if (word == "Other")
        return fmt::format(
            "VM '{}' is in the state 'Other' (Hyper-V cannot tell what it is doing): the backup "
            "was not started and the VM was not touched",
            vm);
    return fmt::format(
        "unknown state '{}' of VM '{}': the backup was not started and the VM was not touched",
        word, vm);
}

}  // namespace tolm
