/*
 * Runs the console dialogue that sets a job's schedule against scripted input and checks both the
 * resulting record and the exact text printed. Each table row supplies the typed lines and the
 * expected fields, and one parameterised test feeds them through string streams into editSchedule.
 * The rows cover valid schedules, refusals at each question and input that ends early. A separate
 * test pins down how a single line becomes an answer, which the dialogue rows depend on.
 */
#include "console/schedule_prompt.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "console/answers.h"

namespace tolm {
namespace {

// The prompts are spelled out here instead of being taken from the code under test, so a change in
// wording or spacing makes the rows fail.
const std::string kEnable = "Enable backup for VM 'Web01'? [Y/N]: ";
const std::string kMenu =
    "Choose backup schedule type:\n1. Daily backup\n2. Weekly backup\n3. Monthly backup\nEnter "
    "choice (1-3): ";
const std::string kTime = "Enter time (HH:MM, 24-hour format): ";
const std::string kDay = "Enter day (1=Monday, 7=Sunday): ";
const std::string kDate = "Enter date (1-31): ";
const std::string kBadTime = "Invalid time format. Please use HH:MM format (e.g., 14:30).\n";

struct Case {
    const char* name;
    // One line for each answer, in the order the questions come. A missing line stands for the end
    // of input.
    const char* input;
    // Expected record after the dialogue.
    const char* schedule;
    // Compared as typed, without padding: "7:05" stays "7:05". A refused time is kept in the
    // record as well.
    const char* time;
    const char* day;
    const char* date;
    bool enabled;
    std::string output;  // everything after the enable question and the menu
};

class SchedulePrompt : public ::testing::TestWithParam<Case> {};

TEST_P(SchedulePrompt, LeavesRecordAndTextOfItsOutcome) {
    // The old values are all non-empty, so a field the dialogue forgot to clear would show up as
    // "Friday" or "9" in a row that expects something else.
    const Case& c = GetParam();
    // A record that had a schedule before: every outcome replaces all of it.
    Job job{"4", "Web01", "weekly", "22:00", "Friday", "9", "2025-08-01 10:00:00", true};
    std::istringstream in(c.input);
    std::ostringstream out;
    editSchedule(job, in, out);

    EXPECT_EQ(job.Schedule, c.schedule);
    EXPECT_EQ(job.Time, c.time);
    EXPECT_EQ(job.Day, c.day);
    EXPECT_EQ(job.Date, c.date);
    EXPECT_EQ(job.Enabled, c.enabled);
    // Identity and backup history are not part of the schedule and must survive every outcome,
    // including a cancelled one.
    EXPECT_EQ(job.JobID, "4");
    EXPECT_EQ(job.VMName, "Web01");
    EXPECT_EQ(job.LastBackup, "2025-08-01 10:00:00");
    // The menu is expected even after "N": declining only sets Enabled to false and the schedule
    // is still asked for.
    EXPECT_EQ(out.str(), kEnable + kMenu + c.output);
}

// A refusal leaves Schedule empty and Enabled false, whatever the first answer was, but keeps what
// was entered before it. In "MonthlyInvalidTime", 15 is accepted and 24:00 is not, so the record
// ends with date "15", time "24:00" and no schedule. A refused day or date is not stored, and the
// time question is then never asked. Accepted dates are stored as numbers, so "08" becomes "8",
// while times keep their typed form.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SchedulePrompt,
    ::testing::Values(
        Case{"DailyValid", "Y\n1\n7:05\n", "daily", "7:05", "", "", true,
             kTime + "Daily backup scheduled at 7:05\n"},
        Case{"DisabledButScheduled", "N\n1\n23:59\n", "daily", "23:59", "", "", false,
             kTime + "Daily backup scheduled at 23:59\n"},
        Case{"DailyInvalidTimeKeptAsTyped", "y\n1\n25:00\n", "", "25:00", "", "", false,
             kTime + kBadTime},
        Case{"DailyTimeWithSeconds", "y\n1\n07:05:00\n", "", "07:05:00", "", "", false,
             kTime + kBadTime},
        Case{"DailyShortMinutes", "y\n1\n7:5\n", "", "7:5", "", "", false, kTime + kBadTime},
        Case{"WeeklySunday", "y\n2\n7\n6:30\n", "weekly", "6:30", "Sunday", "", true,
             kDay + kTime + "Weekly backup scheduled on Sunday at 6:30\n"},
        Case{"WeeklyDayOutOfRange", "y\n2\n8\n", "", "", "", "", false,
             kDay + "Invalid day number. Please enter a number between 1 and 7.\n"},
        Case{"WeeklyDayNotANumber", "y\n2\nMonday\n", "", "", "", "", false,
             kDay + "Invalid day number. Please enter a number between 1 and 7.\n"},
        Case{"WeeklyInvalidTime", "y\n2\n1\n0705\n", "", "0705", "Monday", "", false,
             kDay + kTime + kBadTime},
        Case{"MonthlyLastDay", "y\n3\n31\n08:00\n", "monthly", "08:00", "", "31", true,
             kDate + kTime +
                 "Monthly backup scheduled on day 31 at 08:00\n"
                 "Note: If date exceeds days in month, backup will run on the last day of that "
                 "month.\n"},
        Case{"MonthlyLeadingZeroDropped", "y\n3\n08\n9:00\n", "monthly", "9:00", "", "8", true,
             kDate + kTime +
                 "Monthly backup scheduled on day 8 at 9:00\n"
                 "Note: If date exceeds days in month, backup will run on the last day of that "
                 "month.\n"},
        Case{"MonthlyDateZero", "y\n3\n0\n", "", "", "", "", false,
             kDate + "Invalid date. Please enter a number between 1 and 31.\n"},
        Case{"MonthlyDate32", "y\n3\n32\n", "", "", "", "", false,
             kDate + "Invalid date. Please enter a number between 1 and 31.\n"},
        Case{"MonthlyInvalidTime", "y\n3\n15\n24:00\n", "", "24:00", "", "15", false,
             kDate + kTime + kBadTime},
        Case{"ChoiceFour", "y\n4\n", "", "", "", "", false,
             "Invalid choice. Backup scheduling cancelled.\n"},
        Case{"ChoiceEmptyLine", "y\n\n", "", "", "", "", false,
             "Invalid choice. Backup scheduling cancelled.\n"},
        Case{"ChoiceWithLettersAfterDigit", "y\n1x\n", "", "", "", "", false,
             "Invalid choice. Backup scheduling cancelled.\n"},
        Case{"WordYesIsNo", "yes\n1\n10:00\n", "daily", "10:00", "", "", false,
             kTime + "Daily backup scheduled at 10:00\n"},
        Case{"EmptyFirstAnswer", "\n2\n3\n12:00\n", "weekly", "12:00", "Wednesday", "", false,
             kDay + kTime + "Weekly backup scheduled on Wednesday at 12:00\n"},
        Case{"OnlyFirstWordCounts", "  Y  please\n 1 daily\n 14:30 tomorrow\n", "daily", "14:30",
             "", "", true, kTime + "Daily backup scheduled at 14:30\n"},
        Case{"CrLfLines", "Y\r\n3\r\n1\r\n0:00\r\n", "monthly", "0:00", "", "1", true,
             kDate + kTime +
                 "Monthly backup scheduled on day 1 at 0:00\n"
                 "Note: If date exceeds days in month, backup will run on the last day of that "
                 "month.\n"},
        // The end of input reads as empty answers at every question.
        Case{"EndAtFirstQuestion", "", "", "", "", "", false,
             "Invalid choice. Backup scheduling cancelled.\n"},
        Case{"EndAtTime", "y\n1\n", "", "", "", "", false, kTime + kBadTime},
        Case{"EndAtDay", "y\n2", "", "", "", "", false,
             kDay + "Invalid day number. Please enter a number between 1 and 7.\n"},
        Case{"EndAtDate", "y\n3\n", "", "", "", "", false,
             kDate + "Invalid date. Please enter a number between 1 and 31.\n"},
        Case{"EndAtMonthlyTime", "y\n3\n5", "", "", "", "5", false, kDate + kTime + kBadTime}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Separates an empty line from the end of input: both give an empty word, and only endOfInput
// tells them apart. The stream holds three lines, so the fourth read is the first to find nothing.
TEST(Answers, FirstWordAndEndOfInput) {
    std::istringstream in("  7 days\n\nlast");
    Answer a = readAnswer(in);
    EXPECT_EQ(a.word, "7");
    EXPECT_FALSE(a.endOfInput);
    // Only the first word takes part, so "7 days" reads as the number 7.
    EXPECT_EQ(answerNumber(a), 7);
    a = readAnswer(in);
    EXPECT_EQ(a.word, "");
    EXPECT_FALSE(a.endOfInput);
    // An empty word gives no number rather than 0, so a blank line cannot pass for a typed zero.
    EXPECT_EQ(answerNumber(a), std::nullopt);
    // The last line has no newline, yet it counts as a full answer and is not reported as the end.
    a = readAnswer(in);
    EXPECT_EQ(a.word, "last");
    EXPECT_FALSE(a.endOfInput);
    a = readAnswer(in);
    EXPECT_EQ(a.word, "");
    EXPECT_TRUE(a.endOfInput);
    // Reading on past the end keeps reporting it, so a dialogue with several questions left can go
    // on asking without a special case.
    EXPECT_TRUE(readAnswer(in).endOfInput);
}

}  // namespace
}  // namespace tolm
