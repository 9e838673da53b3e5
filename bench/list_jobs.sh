#!/bin/bash
# The whole `tolm -lb` process on a jobs file of <jobs> jobs: processor time
# (user + system, median of <runs> runs) and peak resident memory (the
# largest of the runs), beside the same binary's `-version` (the fixed cost
# of a process: runtime, libraries, stacks) measured in the same run; then
# the same for `tolm -lb -json`.
#
# Usage: bench/list_jobs.sh <tolm binary> [jobs, default 10000] [runs, default 5]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tolm=$(readlink -f "${1:?usage: $0 <tolm binary> [jobs] [runs]}")
jobs=${2:-10000}
runs=${3:-5}
[ -x "$tolm" ] || { echo "not an executable: $tolm" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$tolm" "$work/tolm"  # the jobs file and the log live beside the binary
"$here/make_jobs.sh" "$jobs" "$work/backup" > "$work/jobs.cfg"
size=$(stat -c %s "$work/jobs.cfg")

measure() {  # prints "cpu_seconds peak_kib" of one run of tolm with the given flags
    /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "$work/tolm" "$@" > "$work/out.txt"
    awk '{ printf "%.3f %d\n", $1 + $2, $3 }' "$work/time.txt"
}

cpus=(); peak=0
for _ in $(seq 1 "$runs"); do
    read -r cpu kib < <(measure -lb)
    cpus+=("$cpu"); ((kib > peak)) && peak=$kib
done
grep -q "^Total jobs: $jobs " "$work/out.txt" || { echo "the listing did not show $jobs jobs" >&2; exit 1; }
read -r _ base < <(measure -version)
median=$(printf '%s\n' "${cpus[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')

jcpus=(); jpeak=0
for _ in $(seq 1 "$runs"); do
    read -r cpu kib < <(measure -lb -json)
    jcpus+=("$cpu"); ((kib > jpeak)) && jpeak=$kib
done
grep -q "^\"total\": $jobs, " "$work/out.txt" || { echo "the JSON listing did not show $jobs jobs" >&2; exit 1; }
jmedian=$(printf '%s\n' "${jcpus[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')

echo "jobs:                        $jobs"
echo "jobs file:                   $size bytes"
echo "cpu, median of $runs:           $median s"
echo "peak RSS of -lb:             $peak KiB"
echo "peak RSS of -version:        $base KiB"
awk -v p="$peak" -v b="$base" -v s="$size" 'BEGIN {
    printf "-lb above -version:          %d KiB = %.2f x the file\n", p - b, (p - b) * 1024 / s
    printf "-lb peak / file size:        %.2f\n", p * 1024 / s }'
echo "-lb -json cpu, median of $runs:  $jmedian s"
echo "peak RSS of -lb -json:       $jpeak KiB"
