// What a backup does with a VM, by the state word Hyper-V gives for it
// ((Get-VM -Name X).State: the name of its VMState value). The README's
// state table lists every word.
#pragma once

#include <string>
#include <string_view>

namespace tolm {

enum class VMStateAction {
    // Running, RunningCritical: shut down (saved, or exported live, as the
    // job's mode says) and started again.
    Running,
    // Off, OffCritical: exported as it is off; the shutdown is still sent
    // (Hyper-V answers it at once) and the VM is never started.
    Off,
    // Saved, Paused, Hibernated, FastSaved and every state on its way from
    // one to another (Starting, Stopping, Saving, Pausing, Resuming,
    // FastSaving, Reset, ComponentServicing), with their ...Critical forms:
    // exported as it is, never stopped or started, so a saved or paused
    // VM keeps its memory.
    AsItIs,
    // Other (Hyper-V cannot tell the state), and every word not above:
    // the backup is not started and the VM is not touched.
    Refused,
};

// The action for one state word, compared exactly (same case, no blanks):
// "running" is not a word Hyper-V prints, so it is refused.
VMStateAction vmStateAction(std::string_view word);

// True for the words of a VM that is running: Running, RunningCritical.
inline bool isRunningState(std::string_view word) {
    return vmStateAction(word) == VMStateAction::Running;
}

// Why a refused state stops the backup, naming the word and the VM, e.g.
// "unknown state 'Frozen' of VM 'Web01': the backup was not started and the
// VM was not touched".
std::string refusedStateText(std::string_view vm, std::string_view word);

}  // namespace tolm
