#!/usr/bin/env bash
# Attachment sealing and opening throughput as a ratio to `openssl speed -evp aes-256-gcm`
# (16 KiB blocks, the largest standard size) on this machine, and the cost of sealing 1 KB of text.
# Both sides are divided by CPU time (openssl speed's default; Google Benchmark's rates), so
# other work on a shared machine does not skew the ratio; wall times are printed beside them.
# Usage: bench/crypto/compare-openssl.sh [build dir]
set -euo pipefail
build=${1:-"$(cd "$(dirname "$0")/../.." && pwd)/build"}
result=$(mktemp)
trap 'rm -f "$result"' EXIT
"$build/bench/crypto/bench_crypto" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$result"
# openssl prints "aes-256-gcm  <16 B> ... <16384 B>" in thousands of bytes per second.
openssl_kbs=$(openssl speed -evp aes-256-gcm -seconds 3 2>/dev/null | awk '/^(AES-256-GCM|aes-256-gcm)/ {print $NF}' | tr -d k)
python3 - "$result" "$openssl_kbs" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
openssl = float(sys.argv[2]) * 1000
print(f"openssl speed -evp aes-256-gcm (16 KiB blocks): {openssl / 1e6:8.1f} MB/s")
for name in ("sealAttachment", "openAttachment"):
    rate = runs[name]["bytes_per_second"]
    run = runs[name]
    print(f"{name:15} 25 MiB: cpu {run['cpu_time']:6.2f} ms, wall {run['real_time']:6.2f} ms, {rate / 1e6:8.1f} MB/s,"
          f" ratio {rate / openssl:.2f} (goal >= 0.8)")
for name in ("encryptText", "decryptText"):
    run = runs[name]
    print(f"{name:15} 1 KB:   cpu {run['cpu_time']:6.2f} us, wall {run['real_time']:6.2f} us"
          + ("  (goal <= 5 us)" if name == "encryptText" else ""))
PY
