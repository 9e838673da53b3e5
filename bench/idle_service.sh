#!/bin/bash
# The real service at rest: starts a tolm binary in service mode (no
# arguments, in the foreground) beside a jobs.cfg of JOBS enabled jobs
# (default 1,000), with the Hyper-V simulator first on PATH, lets it rest,
# and prints the processor time and resident memory it used: at start-up
# (loading the file, arming every timer, logging it) and during the rest.
# Then stops it with SIGINT.
#
# Usage: [JOBS=n] bench/idle_service.sh <tolm binary> [seconds, default 60] [simulator, default <build>/sim/powershell]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs=${JOBS:-1000}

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

# Enabled jobs, a third each daily, weekly and monthly, all at a time of day
# three hours ago, so none is due during the measurement.
ALL_ENABLED=1 "$here/make_jobs.sh" "$jobs" "$work/backup" > "$work/jobs.cfg"

cd "$work"
PATH="$work/sim-bin:$PATH" HYPERV_SIM_STATE="$work/sim-state" ./tolm > "$work/stdout.txt" 2> "$work/stderr.txt" &
pid=$!

log="$work/logs/tolm.log"
for _ in $(seq 1 600); do
    grep -q "=== SERVICE FULLY OPERATIONAL ===" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { echo "tolm ended early:" >&2; cat "$work/stderr.txt" "$work/stdout.txt" >&2; exit 1; }
    sleep 0.1
done
grep -q "=== SERVICE FULLY OPERATIONAL ===" "$log" || { echo "tolm did not come up in 60 s" >&2; exit 1; }
sleep 1  # let the start-up settle

tick=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }

start_ticks=$(cpu_ticks)
sleep "$seconds"
end_ticks=$(cpu_ticks)

armed=$(grep -c "Timer created successfully for job .* - next run in" "$log" || true)
echo "jobs armed:             $armed of $jobs"
echo "log written:            $(stat -c %s "$log") bytes"
echo "rest:                   ${seconds} s"
echo "cpu at start-up:        $(awk -v t="$start_ticks" -v k="$tick" 'BEGIN { printf "%.3f s", t / k }')"
echo "cpu during rest:        $(awk -v t=$((end_ticks - start_ticks)) -v k="$tick" 'BEGIN { printf "%.3f s", t / k }')"
echo "cpu total:              $(awk -v t="$end_ticks" -v k="$tick" 'BEGIN { printf "%.3f s", t / k }')"
echo "VmRSS:                  $(field VmRSS) kB"
echo "VmHWM (peak):           $(field VmHWM) kB"
echo "threads:                $(field Threads)"
# Every enabled job must have its timer; fewer is a fault, not a figure.
status=0
if [ "$armed" != "$jobs" ]; then
    echo "FAILED: $armed of $jobs jobs armed" >&2
    status=1
fi

kill -INT "$pid"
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
