#!/bin/bash
# Writes a jobs file in the full form to standard output: <count> jobs, a
# third each daily, weekly and monthly, at a time of day three hours ago (so
# none comes due within the next hours), every tenth one disabled unless
# ALL_ENABLED=1, half of them backed up once.
#
# Usage: bench/make_jobs.sh <count> <backup folder>
set -euo pipefail
count=${1:?usage: $0 <count> <backup folder>}
folder=${2:?usage: $0 <count> <backup folder>}
all_enabled=${ALL_ENABLED:-0}

hour=$(( (10#$(date +%H) + 21) % 24 ))
wday=$(date +%w)
mday=$(( 10#$(date +%d) ))
days=(Sunday Monday Tuesday Wednesday Thursday Friday Saturday)
printf '{\n  "config": {\n    "backupFolder": "%s"\n  },\n  "jobs": [\n' "$folder"
for ((i = 1; i <= count; i++)); do
    printf -v minute '%02d' $((i % 60))
    case $((i % 3)) in
        0) sched=daily; day=""; date="" ;;
        1) sched=weekly; day=${days[$(( (wday + 1 + i % 6) % 7 ))]}; date="" ;;
        *) sched=monthly; day=""; date=$(( 1 + (mday + i % 20) % 28 )) ;;
    esac
    vm="vm-$i"; ((i % 4)) || vm="vm-$i-sql-server-prod"
    last="Never"; ((i % 2)) || last="2026-12-13 02:00:00"
    enabled=true; [ "$all_enabled" = 1 ] || ((i % 10)) || enabled=false
    sep=","; ((i < count)) || sep=""
    printf '    {\n      "job_id": "%d",\n      "vm_name": "%s",\n      "schedule": "%s",\n      "time": "%d:%s",\n      "day": "%s",\n      "date": "%s",\n      "last_backup": "%s",\n      "enabled": %s\n    }%s\n' \
        "$i" "$vm" "$sched" "$hour" "$minute" "$day" "$date" "$last" "$enabled" "$sep"
done
printf '  ]\n}'
