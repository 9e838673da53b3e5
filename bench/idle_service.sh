#!/bin/bash
# The real service at rest: starts a tolm binary in service mode (no
# arguments, in the foreground) beside a jobs.cfg of 1,000 enabled jobs, with
# the Hyper-V simulator first on PATH, lets it rest, and prints the processor
# time and resident memory it used. Then stops it with SIGINT.
#
# Usage: bench/idle_service.sh <tolm binary> [seconds, default 60] [simulator, default <build>/sim/powershell]
set -euo pipefail

tolm=$(readlink -f "${1:?usage: $0 <tolm binary> [seconds] [simulator]}")
seconds=${2:-60}
sim=$(readlink -f "${3:-$(dirname "$tolm")/sim/powershell}")
[ -x "$tolm" ] || { echo "not an executable: $tolm" >&2; exit 2; }
[ -x "$sim" ] || { echo "simulator not found: $sim (pass it as the third argument)" >&2; exit 2; }

work=$(mktemp -d)
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The service keeps its files beside its executable: give it its own copy.
cp "$tolm" "$work/tolm"
mkdir -p "$work/sim-bin" "$work/sim-state"
cp "$sim" "$work/sim-bin/powershell"
echo '{"vms":[]}' > "$work/sim-state/host.json"

# 1,000 enabled jobs, a third each daily, weekly and monthly, all at a time
# of day three hours ago, so none is due during the measurement.
hour=$(( (10#$(date +%H) + 21) % 24 ))
wday=$(date +%w)
mday=$(( 10#$(date +%d) ))
days=(Sunday Monday Tuesday Wednesday Thursday Friday Saturday)
{
    printf '{\n  "config": {\n    "backupFolder": "%s"\n  },\n  "jobs": [\n' "$work/backup"
    for i in $(seq 1 1000); do
        minute=$(printf '%02d' $((i % 60)))
        case $((i % 3)) in
            0) sched=daily; day=""; date="" ;;
            1) sched=weekly; day=${days[$(( (wday + 1 + i % 6) % 7 ))]}; date="" ;;
            *) sched=monthly; day=""; date=$(( 1 + (mday + i % 20) % 28 )) ;;
        esac
        sep=","; [ "$i" = 1000 ] && sep=""
        printf '    {"job_id": "%d", "vm_name": "vm-%d", "schedule": "%s", "time": "%d:%s", "day": "%s", "date": "%s", "last_backup": "Never", "enabled": true}%s\n' \
            "$i" "$i" "$sched" "$hour" "$minute" "$day" "$date" "$sep"
    done
    printf '  ]\n}'
} > "$work/jobs.cfg"

cd "$work"
PATH="$work/sim-bin:$PATH" HYPERV_SIM_STATE="$work/sim-state" ./tolm > "$work/stdout.txt" 2> "$work/stderr.txt" &
pid=$!

log="$work/logs/tolm.log"
for _ in $(seq 1 300); do
    grep -q "=== SERVICE FULLY OPERATIONAL ===" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { echo "tolm ended early:" >&2; cat "$work/stderr.txt" "$work/stdout.txt" >&2; exit 1; }
    sleep 0.1
done
grep -q "=== SERVICE FULLY OPERATIONAL ===" "$log" || { echo "tolm did not come up in 30 s" >&2; exit 1; }
sleep 1  # let the start-up settle

tick=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }

start_ticks=$(cpu_ticks)
sleep "$seconds"
end_ticks=$(cpu_ticks)

armed=$(grep -c "Timer created successfully for job .* - next run in" "$log" || true)
echo "jobs armed:             $armed"
echo "rest:                   ${seconds} s"
echo "cpu at start-up:        $(awk -v t="$start_ticks" -v k="$tick" 'BEGIN { printf "%.3f s", t / k }')"
echo "cpu during rest:        $(awk -v t=$((end_ticks - start_ticks)) -v k="$tick" 'BEGIN { printf "%.3f s", t / k }')"
echo "cpu total:              $(awk -v t="$end_ticks" -v k="$tick" 'BEGIN { printf "%.3f s", t / k }')"
echo "VmRSS:                  $(field VmRSS) kB"
echo "VmHWM (peak):           $(field VmHWM) kB"
echo "threads:                $(field Threads)"

kill -INT "$pid"
status=0
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
    echo "tolm did not stop within 10 s of SIGINT" >&2
    status=1
else
    wait "$pid" && rc=0 || rc=$?
    echo "exit status after SIGINT: $rc"
fi
pid=""
exit $status
