#!/usr/bin/env bash
# Builds the fuzz harnesses (fuzz/) with clang in build-fuzz/ and runs each in turn for
# FUZZ_SECONDS (default 600). The corpus of each grows in build-fuzz/corpus/<name>/ (seeded from
# fuzz/corpus/<name>/); findings land in build-fuzz/findings/, logs in build-fuzz/logs/.
# Usage: scripts/fuzz.sh [harness ...]   (default: all)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${FUZZ_SECONDS:-600}
build=build-fuzz

launcher=()
# The same launcher as the main build passes, so both leave build-fuzz/ as it is.
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache)"); fi
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" >/dev/null
cmake --build "$build"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  mapfile -t harnesses < <(sed -n 's/^set(TROV_FUZZERS \(.*\))$/\1/p' fuzz/harnesses.cmake | tr ' ' '\n')
fi

mkdir -p "$build/logs" "$build/findings"
failed=()
summary=()
for name in "${harnesses[@]}"; do
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  log="$build/logs/$name.log"
  echo "fuzz_$name: ${seconds}s, log in $log"
  if ! "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -dict="fuzz/dict/$name.dict" -artifact_prefix="$build/findings/$name-" \
      "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
    failed+=("$name")
  fi
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  units=$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"$last")
  summary+=("$(printf '%-9s runs %-10s exec/s %-7s cov %-6s ft %-7s corpus %s' "$name" "${runs:-?}" \
    "${speed:-?}" "${cov:-?}" "${ft:-?}" "${units:-?}")")
done

printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]} (see $build/findings/ and $build/logs/)" >&2
  exit 1
fi
