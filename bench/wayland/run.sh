#!/usr/bin/env bash
# Measures the real trov binary beside CopyQ in a headless sway it starts (no X server in their
# environment), inside the private test session (D-Bus, keyring, throw-away home). Needs a build
# (make build) and the Debian packages copyq and qtwayland5 (CopyQ's Qt 5 wayland platform).
# Takes about 5 minutes. Usage: bench/wayland/run.sh [--copies N] [--idle-seconds S] [--burst N] [--only trov|copyq]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
for program in sway copyq; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "bench: $program is missing; install it with: apt-get install $program" >&2
    exit 1
  fi
done
TROV_SESSION_TRAY=0 exec "$top/scripts/test-session.sh" python3 "$top/bench/wayland/bench.py" \
  --trov "$top/build/src/Trov/trov" --owner "$top/build/tests/support/wayland_offer" "$@"
