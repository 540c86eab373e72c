#!/usr/bin/env bash
# One short run of a harness, as a test: every input of its corpus (the regressions among them),
# then fresh inputs for a few seconds. New inputs and findings go to a scratch folder, never
# into the checked-in corpus.
# Usage: smoke.sh <harness executable> <scratch folder> <seconds>
set -euo pipefail
harness=$1
scratch=$2
seconds=$3
fuzz=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$harness")
name=${name#fuzz_}

rm -rf "$scratch"
mkdir -p "$scratch/new" "$scratch/findings"
exec "$harness" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -dict="$fuzz/dict/$name.dict" -artifact_prefix="$scratch/findings/" \
  "$scratch/new" "$fuzz/corpus/$name"
