#include "console/schedule_prompt.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "console/answers.h"
#include "store/job.h"

namespace tolm {
namespace {

constexpr std::array<const char*, 7> kWeekdays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};

constexpr const char* kTimePrompt = "Enter time (HH:MM, 24-hour format): ";
constexpr const char* kInvalidTime =
    "Invalid time format. Please use HH:MM format (e.g., 14:30).\n";

// A line without a number, or with a word that is not a decimal whole
// number, counts as 0.
long long readNumber(std::istream& in, std::ostream& out, const char* prompt) {
    return answerNumber(ask(in, out, prompt)).value_or(0);
}

// Reads the time into job.Time as typed; true when the schedule calculation
// accepts it.
bool readTime(Job& job, std::istream& in, std::ostream& out) {
    job.Time = ask(in, out, kTimePrompt).word;
    return parseScheduleTime(job.Time).has_value();
}

}  // namespace

void editSchedule(Job& job, std::istream& in, std::ostream& out) {
    job.Enabled =
        isYes(ask(in, out, fmt::format("Enable backup for VM '{}'? [Y/N]: ", job.VMName)));
    job.Schedule.clear();
    job.Time.clear();
    job.Day.clear();
    job.Date.clear();

    out << "Choose backup schedule type:\n"
        << "1. Daily backup\n"
        << "2. Weekly backup\n"
        << "3. Monthly backup\n";
    long long choice = readNumber(in, out, "Enter choice (1-3): ");

    switch (choice) {
        case 1:
            if (readTime(job, in, out)) {
                job.Schedule = "daily";
                out << fmt::format("Daily backup scheduled at {}\n", job.Time);
                return;
            }
            out << kInvalidTime;
            break;
        case 2: {
            long long day = readNumber(in, out, "Enter day (1=Monday, 7=Sunday): ");
            if (day < 1 || day > 7) {
                out << "Invalid day number. Please enter a number between 1 and 7.\n";
                break;
            }
            job.Day = kWeekdays[static_cast<size_t>(day - 1)];
            if (readTime(job, in, out)) {
                job.Schedule = "weekly";
                out << fmt::format("Weekly backup scheduled on {} at {}\n", job.Day, job.Time);
                return;
            }
            out << kInvalidTime;
            break;
        }
        case 3: {
            long long date = readNumber(in, out, "Enter date (1-31): ");
            if (date < 1 || date > 31) {
                out << "Invalid date. Please enter a number between 1 and 31.\n";
                break;
            }
            job.Date = std::to_string(date);
            if (readTime(job, in, out)) {
                job.Schedule = "monthly";
                out << fmt::format("Monthly backup scheduled on day {} at {}\n", date, job.Time)
                    << "Note: If date exceeds days in month, backup will run on the last day of "
                       "that month.\n";
                return;
            }
            out << kInvalidTime;
            break;
        }
        default:
            out << "Invalid choice. Backup scheduling cancelled.\n";
            break;
    }
    job.Enabled = false;
    out.flush();
}

}  // namespace tolm
