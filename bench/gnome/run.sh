#!/usr/bin/env bash
# Measures the real trov binary with its GNOME Shell extension in a headless GNOME Shell it starts
# (a bus of its own, no X server), inside the private test session. Needs a build (make build) and
# the Debian package gnome-shell. Takes about 3 minutes.
# Usage: bench/gnome/run.sh [--copies N] [--idle-seconds S]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v gnome-shell >/dev/null 2>&1; then
  echo "bench: gnome-shell is missing; install it with: apt-get install --no-install-recommends gnome-shell" >&2
  exit 1
fi
TROV_SESSION_TRAY=0 exec "$top/scripts/test-session.sh" python3 "$top/bench/gnome/bench.py" \
  --trov "$top/build/src/Trov/trov" --window "$top/build/tests/support/wayland_window" \
  --extension "$top/build/packaging/gnome-shell/43/trov@quorrel.com" "$@"
