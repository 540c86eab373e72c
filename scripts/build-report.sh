#!/usr/bin/env bash
# Where build and test time goes: the wall time of each phase of the last `make test` / `make run`
# (packages, configure, build, tests; recorded by scripts/phase.sh) and, from ninja's own log, the
# slowest build steps, the time per kind of step and the total.
# Usage: build-report.sh [BUILD_DIR] [N]   (defaults: build, 25 slowest steps; the fuzz harnesses are
# built in build-fuzz/, a project of their own: build-report.sh build-fuzz)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
count=${2:-25}

phases="$build/phase-times.txt"
if [ -f "$phases" ]; then
  echo "== Phases of the last run (seconds: wall, and CPU of the phase's processes)"
  # The file grows by one line per phase and run; each phase's newest line counts.
  awk '{ wall[$2] = $3; cpu[$2] = $4; if (!($2 in seen)) { seen[$2] = 1; names[n++] = $2 } }
       END { tw = tc = 0
             for (i = 0; i < n; i++) {
               printf "  %-12s %8.1f %8.1f\n", names[i], wall[names[i]], cpu[names[i]]
               tw += wall[names[i]]; tc += cpu[names[i]] }
             printf "  %-12s %8.1f %8.1f\n", "all", tw, tc }' "$phases"
  echo
fi

log="$build/.ninja_log"
if [ ! -f "$log" ]; then
  echo "no $log: nothing built yet" >&2
  exit 1
fi

python3 - "$log" "$count" <<'EOF'
import sys, collections

log, count = sys.argv[1], int(sys.argv[2])
# ninja appends one line per output as each step ends, with times since its build began: a time
# lower than the one before starts a new build. Only the last build is reported.
builds, last_end = [[]], -1
with open(log) as f:
    for line in f:
        if line.startswith('#'):
            continue
        parts = line.rstrip('\n').split('\t')
        if len(parts) < 5:
            continue
        start, end, target, command_hash = int(parts[0]), int(parts[1]), parts[3], parts[4]
        if end < last_end:
            builds.append([])
        last_end = end
        builds[-1].append((start, end, target, command_hash))
steps = {}
for start, end, target, command_hash in builds[-1]:
    # A step with several outputs logs each with the same times and command.
    steps[(start, end, command_hash)] = target

def kind(target):
    if '-stamp/' in target:
        return 'external project (own log)'
    if 'autogen' in target and not target.endswith('.o'):
        return 'moc/rcc (autogen)'
    if target.endswith('.gch') or 'cmake_pch' in target:
        return 'precompiled headers'
    if 'mocs_compilation' in target or '/qrc_' in target:
        return 'compile moc/rcc output'
    if target.endswith('.o'):
        return 'compile'
    if target.endswith('.a'):
        return 'archive'
    if '/' in target and '.' not in target.rsplit('/', 1)[-1] or target.endswith('.so'):
        return 'link'
    return 'other'

durations = [((end - start) / 1000.0, target) for (start, end, _), target in steps.items()]
total = sum(d for d, _ in durations)
wall = (max(e for (_, e, _) in steps) - min(s for (s, _, _) in steps)) / 1000.0 if steps else 0

print(f"== The last build in {log}: {len(durations)} steps, {total:.0f} s of step time, "
      f"{wall:.0f} s from the first start to the last end")
by_kind = collections.Counter()
for d, t in durations:
    by_kind[kind(t)] += d
for k, d in by_kind.most_common():
    print(f"  {k:28} {d:8.1f} s  {100 * d / total if total else 0:5.1f} %")
print()
print(f"== The {count} slowest steps (seconds)")
for d, t in sorted(durations, reverse=True)[:count]:
    print(f"  {d:7.1f}  {t}")
EOF
