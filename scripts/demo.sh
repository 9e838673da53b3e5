#!/bin/bash
# The main job on a simulated Hyper-V host: builds tolm and the simulator,
# lays out a host with a few VMs in demo/, creates a backup job, backs the VM
# up with `tolm -start <jobID>` and shows what an administrator would look at.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --demo
"$root/scripts/build.sh" --demo >/dev/null
demo="$root/demo"
rm -rf "$demo"
mkdir -p "$demo/host"
cp "$root/build/tolm" "$demo/tolm"
cat > "$demo/host/host.json" <<'JSON'
{
  "vms": [
    {"name": "Web01", "state": "Running", "shutdown_seconds": 2, "export_mib": 48, "export_mib_per_second": 64},
    {"name": "SQL-Prod", "state": "Running", "export_mib": 64},
    {"name": "Build Agent", "state": "Off", "export_mib": 8}
  ],
  "drives": {"C": {"size": 127357939712, "free": 45035996273, "label": "System"}},
  "sleep_scale": 0.2
}
JSON
export PATH="$root/build/sim:$PATH" HYPERV_SIM_STATE="$demo/host"
cd "$demo"
step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
step tolm -lvm
./tolm -lvm
step "tolm -add Web01   (answers: y, 1 = daily, 23:30)"
printf 'y\n1\n23:30\n' | ./tolm -add Web01
step tolm -start 1
./tolm -start 1
step "ls backup/hyperv"
ls -l backup/hyperv
step "du -sh backup/hyperv/*"
du -sh backup/hyperv/*
find backup/hyperv -type f | sed 's/^/  /'
step tolm -lb
./tolm -lb
step "grep last_backup jobs.cfg"
grep last_backup jobs.cfg
step "VM state on the host afterwards"
grep -o '"name": "Web01"[^}]*"state": "[A-Za-z]*"' host/host.json || python3 -c "import json;print([ (v['name'],v.get('state')) for v in json.load(open('host/host.json'))['vms']])" 2>/dev/null || true
step "tail -n 12 logs/tolm.log"
tail -n 12 logs/tolm.log
