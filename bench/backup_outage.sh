#!/bin/bash
# How long a backup keeps a running VM from running, against the floor, per
# backup mode, with the Hyper-V simulator: `tolm -start 1` on a running VM
# whose shutdown takes SHUTDOWN_SECONDS (default 2), whose start takes
# START_SECONDS (default 0) and whose export writes EXPORT_MIB MiB (default
# 64) at EXPORT_RATE MiB/s (default 32), so a 2 s export; every PowerShell
# run first waits PS_START_SECONDS (default 0: the simulator's
# powershell_start_seconds, PowerShell's own start-up and the Hyper-V
# module's load on a host). The VM's state in the simulator's host.json is
# sampled every 10 ms; the outage is the time from the first sample that is
# not Running to the next Running one. The floor is what a backup that takes
# the VM down cannot avoid: the shutdown, the export and the start (the
# offline mode), the export and the start (the saved mode, whose Save-VM is
# immediate in the simulator), the shutdown and the start (the checkpoint
# mode); the live mode's floor is 0. CPU is user + system of tolm with the
# simulator processes it ran (the export's writing among them).
#
# Usage: [SHUTDOWN_SECONDS=s] [START_SECONDS=s] [EXPORT_MIB=n] [EXPORT_RATE=r] \
#        [PS_START_SECONDS=s] [STOP_ASYNC=1] \
#        bench/backup_outage.sh <tolm binary> [runs per mode, default 3] [simulator] [modes...]
# STOP_ASYNC=1 makes the simulator's Stop-VM return at once (the VM turns
# off while the wait script polls every 5 s), as it did before.
set -euo pipefail
tolm=$(readlink -f "${1:?usage: $0 <tolm binary> [runs] [simulator] [modes...]}")
runs=${2:-3}
sim=$(readlink -f "${3:-$(dirname "$tolm")/sim/powershell}")
shift $(($# < 3 ? $# : 3))
modes=("$@")
((${#modes[@]})) || modes=(offline saved live checkpoint)
shutdown=${SHUTDOWN_SECONDS:-2}
start=${START_SECONDS:-0}
ps_start=${PS_START_SECONDS:-0}
mib=${EXPORT_MIB:-64}
rate=${EXPORT_RATE:-32}
async=$([ "${STOP_ASYNC:-0}" = 1 ] && echo true || echo false)
[ -x "$tolm" ] || { echo "not an executable: $tolm" >&2; exit 2; }
[ -x "$sim" ] || { echo "simulator not found: $sim (pass it as the third argument)" >&2; exit 2; }

work=$(mktemp -d)
poller=""
cleanup() {
  if [ -n "$poller" ]; then kill "$poller" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export_seconds=$(awk -v m="$mib" -v r="$rate" 'BEGIN { print (r > 0 ? m / r : 0) }')

# Appends "<ns> <state>" to $1 whenever VM1's state in host.json changes,
# until the file $2 exists.
poll() {
  local out=$1 stop=$2 last="" s
  while [ ! -e "$stop" ]; do
    s=$(grep -o '"state": *"[A-Za-z]*"' "$work/run/state/host.json" | head -1 | tr -dc 'A-Za-z:' | cut -d: -f2) || s=""
    if [ -n "$s" ] && [ "$s" != "$last" ]; then
      echo "$(date +%s%N) $s" >> "$out"
      last=$s
    fi
    sleep 0.01
  done
}

printf '%-10s %-4s %10s %10s %10s %10s\n' mode run outage_s floor_s wall_s cpu_s
failed=0
for mode in "${modes[@]}"; do
  case $mode in
    offline) floor=$(awk -v a="$shutdown" -v b="$export_seconds" -v c="$start" 'BEGIN { print a + b + c }') ;;
    saved) floor=$(awk -v b="$export_seconds" -v c="$start" 'BEGIN { print b + c }') ;;
    live) floor=0 ;;
    checkpoint) floor=$(awk -v a="$shutdown" -v c="$start" 'BEGIN { print a + c }') ;;
    *) echo "unknown mode: $mode" >&2; exit 2 ;;
  esac
  for ((i = 1; i <= runs; i++)); do
    rm -rf "$work/run"
    mkdir -p "$work/run/bin" "$work/run/state" "$work/run/backup"
    cp "$tolm" "$work/run/tolm"
    cp "$sim" "$work/run/bin/powershell"
    cat > "$work/run/state/host.json" <<JSON
{"vms": [{"name": "VM1", "state": "Running", "shutdown_seconds": $shutdown, "stop_async": $async,
          "start_seconds": $start, "export_mib": $mib, "export_mib_per_second": $rate}],
 "powershell_start_seconds": $ps_start}
JSON
    cat > "$work/run/jobs.cfg" <<JSON
{"config": {"backupFolder": "$work/run/backup"},
 "jobs": [{"job_id": "1", "vm_name": "VM1", "schedule": "daily", "time": "02:00", "day": "",
           "date": "", "last_backup": "Never", "enabled": true, "backup_mode": "$mode"}]}
JSON
    poll "$work/run/states.txt" "$work/run/stop" &
    poller=$!
    sleep 0.1
    (cd "$work/run" && PATH="$work/run/bin:$PATH" HYPERV_SIM_STATE="$work/run/state" \
      /usr/bin/time -f "%e %U %S" -o "$work/run/time.txt" ./tolm -start 1 > "$work/run/out.txt")
    sleep 0.1
    touch "$work/run/stop"
    wait "$poller"
    poller=""
    grep -q "Backup completed successfully" "$work/run/out.txt" ||
      { echo "the backup failed:" >&2; cat "$work/run/out.txt" >&2; exit 1; }
    outage=$(awk '
      $2 != "Running" && down == "" { down = $1 }
      $2 == "Running" && down != "" { total += $1 - down; down = "" }
      END { if (down != "") total += last - down; printf "%.2f", total / 1e9 }
      { last = $1 }' "$work/run/states.txt")
    read -r wall user sys < "$work/run/time.txt"
    printf '%-10s %-4s %10s %10.2f %10s %10.2f\n' "$mode" "$i" "$outage" "$floor" "$wall" \
      "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
    # The live mode never takes the VM down: any sample that is not Running
    # is an outage above its floor of 0.
    if [ "$mode" = live ] && grep -qv ' Running$' "$work/run/states.txt"; then
      echo "FAILED: the live backup took VM1 out of Running (floor 0):" >&2
      cat "$work/run/states.txt" >&2
      failed=1
    fi
  done
done
exit $failed
