#!/usr/bin/env bash
# Runs every benchmark program of the build (bench_*), then every bench/*/*.sh script.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
status=0
for program in $(find build/bench -type f -executable -name 'bench_*' | sort); do
  echo "== $program"
  "$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true || status=1
done
for script in $(find bench -name '*.sh' | sort); do
  echo "== $script"
  bash "$script" || status=1
done
exit $status
