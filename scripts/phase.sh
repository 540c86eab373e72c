#!/usr/bin/env bash
# phase.sh NAME COMMAND [ARGS...]: runs the command and appends "<date> NAME <wall s> <cpu s>" to
# build/phase-times.txt, which scripts/build-report.sh reads (CPU time is what the command and its
# children used: on a shared machine it says more than the wall time). The exit status is kept.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=$1; shift
start=$(date +%s%N)
"$@"
status=$?
end=$(date +%s%N)
# The children's user and system time, as "XmY.Zs XmY.Zs".
times_file=$(mktemp)
times > "$times_file"
cpu=$(tail -n1 "$times_file" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } print t }')
rm -f "$times_file"
mkdir -p "$top/build"
awk -v d="$(date -u +%FT%TZ)" -v n="$name" -v s="$start" -v e="$end" -v c="$cpu" \
  'BEGIN { printf "%s %s %.1f %.1f\n", d, n, (e - s) / 1e9, c }' >> "$top/build/phase-times.txt"
exit $status
