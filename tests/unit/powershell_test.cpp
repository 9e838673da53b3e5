// Cutting PowerShell's error records down to their message, over records in
// the shapes Windows PowerShell 5.1 writes: English and localized position
// lines, long lines wrapped by the console, script lines cut with "... ",
// records without position, parse errors.
#include "backup/powershell.h"

#include <string>

#include <gtest/gtest.h>

namespace tolm {
namespace {

// The expected message is the text of the first record only, with its lines trimmed, blank ones
// dropped and the rest joined by single spaces. The English, German and French position lines
// share no wording, so recognising one cannot rest on English text; what they have in common is
// the line starting with \"+\" that follows. A message may itself run over several lines, so
// cutting after the first line would lose part of it.
TEST(PowerShellErrorRecordTest, TheMessageIsWhatComesBeforeThePositionLine) {
    // `what` is only the label shown when a case fails. `output` is the raw text with its line
    // endings, `message` the single line expected from it.
    struct Case {
        const char* what;
        std::string output;
        std::string message;
    };
    // The wrapped record shows why lines are joined with a space: \"was not\" and \"found.\"
    // become \"was not found.\" Its second record must not be appended. In the parse error nothing
    // precedes the position line, so the message is taken from between the \"+\" lines and the
    // indented CategoryInfo line. Output printed before a record can't be told from a message
    // line, so \"partial\" stays in front. Accented letters are written as UTF-8 bytes; a hex
    // escape swallows any hex digits after it, so a new one followed by a letter from a to f needs
    // the literal split there.
    const Case cases[] = {
        {"Get-VM, English",
         "Get-VM : Hyper-V was unable to find a virtual machine with name "
         "\"B\xC3\xBCro-Server\".\r\n"
         "At line:1 char:2\r\n"
         "+ (Get-VM -Name ([WildcardPattern]::Escape('B\xC3\xBCro-Server'))).State\r\n"
         "+  ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n"
         "    + CategoryInfo          : InvalidArgument: (B\xC3\xBCro-Server:String) [Get-VM], "
         "VirtualizationException\r\n"
         "    + FullyQualifiedErrorId : "
         "InvalidParameter,Microsoft.HyperV.PowerShell.Commands.GetVM\r\n"
         " \r\n",
         "Get-VM : Hyper-V was unable to find a virtual machine with name \"B\xC3\xBCro-Server\"."},
        {"German position line, a message of two lines, the script line cut",
         "Stop-VM : \"B\xC3\xBCro-Server\" konnte den Zustand nicht \xC3\xA4ndern.\r\n"
         "Der Vorgang kann im aktuellen Zustand des Objekts nicht ausgef\xC3\xBChrt werden.\r\n"
         "In Zeile:1 Zeichen:1\r\n"
         "+ Stop-VM -Name ([WildcardPattern]::Escape('B\xC3\xBCro-Server')) -Force -Con ...\r\n"
         "+ ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n"
         "    + CategoryInfo          : InvalidOperation: (:) [Stop-VM], "
         "VirtualizationException\r\n"
         "    + FullyQualifiedErrorId : "
         "InvalidState,Microsoft.HyperV.PowerShell.Commands.StopVM\r\n"
         " \r\n",
         "Stop-VM : \"B\xC3\xBCro-Server\" konnte den Zustand nicht \xC3\xA4ndern. Der Vorgang "
         "kann im aktuellen Zustand des Objekts nicht ausgef\xC3\xBChrt werden."},
        {"French position line",
         "Start-VM : Impossible de d\xC3\xA9marrer 'Web01'.\r\n"
         "Au caract\xC3\xA8re Ligne:1 : 1\r\n"
         "+ Start-VM -Name ([WildcardPattern]::Escape('Web01'))\r\n"
         "+ ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n"
         "    + CategoryInfo          : OutOfResources: (:) [Start-VM], "
         "VirtualizationException\r\n",
         "Start-VM : Impossible de d\xC3\xA9marrer 'Web01'."},
        {"a long message wrapped at the console's width, then a second record",
         "Stop-VM : Hyper-V encountered an error trying to access an object on computer "
         "'HOST01' because the object was not\r\n"
         "found. The object might have been deleted. Verify that the Virtual Machine "
         "Management service on the computer is\r\n"
         "running.\r\n"
         "At line:1 char:1\r\n"
         "+ Stop-VM -Name ([WildcardPattern]::Escape('Web01')) -Force -Confirm:$false\r\n"
         "+ ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n"
         "    + CategoryInfo          : ObjectNotFound: (:) [Stop-VM], VirtualizationException\r\n"
         "    + FullyQualifiedErrorId : "
         "ObjectNotFound,Microsoft.HyperV.PowerShell.Commands.StopVM\r\n"
         " \r\n"
         "Stop-VM : Hyper-V was unable to find a virtual machine with name \"Web01\".\r\n"
         "At line:1 char:1\r\n"
         "+ Stop-VM -Name ([WildcardPattern]::Escape('Web01')) -Force -Confirm:$false\r\n"
         "+ ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n",
         "Stop-VM : Hyper-V encountered an error trying to access an object on computer "
         "'HOST01' because the object was not found. The object might have been deleted. "
         "Verify that the Virtual Machine Management service on the computer is running."},
        {"a script's own throw, its line shown from the middle",
         "VM did not turn off within 900 seconds\r\n"
         "At line:1 char:210\r\n"
         "+ ... State -ne 'Off') { throw 'VM did not turn off within 900 seconds' }\r\n"
         "+                        ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n"
         "    + CategoryInfo          : OperationStopped: (VM did not turn off within 900 "
         "seconds:String) [], RuntimeException\r\n"
         "    + FullyQualifiedErrorId : VM did not turn off within 900 seconds\r\n"
         " \r\n",
         "VM did not turn off within 900 seconds"},
        {"a parse error: position lines first, the message after them",
         "At line:1 char:15\r\n"
         "+ Get-VM -Name (\r\n"
         "+               ~\r\n"
         "Missing closing ')' in expression.\r\n"
         "    + CategoryInfo          : ParserError: (:) [], ParentContainsErrorRecordException\r\n"
         "    + FullyQualifiedErrorId : MissingEndParenthesisInExpression\r\n",
         "Missing closing ')' in expression."},
        {"a record without position lines",
         "Export-VM : The operation failed.\r\n"
         "    + CategoryInfo          : NotSpecified: (:) [Export-VM], VirtualizationException\r\n"
         "    + FullyQualifiedErrorId : OperationFailed,Microsoft.HyperV.PowerShell.Commands."
         "ExportVM\r\n",
         "Export-VM : The operation failed."},
        {"line feeds only",
         "Get-VM : The operation failed.\nAt line:1 char:1\n+ Get-VM\n+ ~~~~~~\n",
         "Get-VM : The operation failed."},
        {"what a script printed before its error record",
         "partial\r\nExport-VM : disk on fire\r\nAt line:1 char:1\r\n+ Export-VM\r\n",
         "partial Export-VM : disk on fire"},
        {"plain text", "  Access denied.\r\n", "Access denied."},
        {"plain text of two lines", "first\r\n\r\nsecond\r\n", "first second"},
        {"nothing", "", ""},
        {"blank lines", " \r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Text with no record around it comes back trimmed and joined, so a plain \"Access
        // denied.\" is kept, and blank output gives an empty string, which failureReason has to
        // cope with below.
        EXPECT_EQ(errorRecordMessage(c.output), c.message);
    }
}

// The reason has two possible parts, the run's Error and the message cut from its output. The
// three checks cover both parts together, the Error alone and the message alone, so a change to
// how they are joined must keep all three forms.
TEST(PowerShellErrorRecordTest, FailureReasonIsTheFailureAndTheMessage) {
    // A German position line again, under an English message, so the cut is also tried where the
    // two languages differ within one record.
    const std::string record =
        "Save-VM : 'Web01' failed to change state.\r\nIn Zeile:1 Zeichen:1\r\n"
        "+ Save-VM -Name ([WildcardPattern]::Escape('Web01'))\r\n+ ~~~\r\n \r\n";
    // Error first, then a colon and a space, then the message. The script and CategoryInfo-style
    // lines of the record must not reach the text.
    EXPECT_EQ(failureReason(PowerShellRun{record, Error("powershell exited with status 1")}),
              "powershell exited with status 1: Save-VM : 'Web01' failed to change state.");
    // The output is not empty, but holds only a space and a line break. The test for whether there
    // is a message has to look at the cut text and not at the raw output, or the reason would end
    // in a dangling colon.
    EXPECT_EQ(failureReason(PowerShellRun{" \r\n", Error("powershell exited with status 1")}),
              "powershell exited with status 1");
    // Without an Error the message stands alone, with no colon in front of it.
    EXPECT_EQ(failureReason(PowerShellRun{record, std::nullopt}),
              "Save-VM : 'Web01' failed to change state.");
}

}  // namespace
}  // namespace tolm
