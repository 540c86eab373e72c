#!/usr/bin/env bash
# Measures sync between two real trov processes through trov-server: each trov has its own
# home, Xvfb display (with a tray host), private D-Bus session and unlocked keyring (set up by
# tests/support/trov_devices.py, as the end-to-end test does). Needs a build (make build).
# Usage: bench/sync/run.sh [--copies N] [--idle-seconds S] [--items N]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
exec python3 "$top/bench/sync/bench.py" --build "$top/build" "$@"
