#!/usr/bin/env bash
# Measures the real trov binary side by side with CopyQ under a private X server (Xvfb; the
# benchmark starts and stops its own tray host), private D-Bus session and throw-away home.
# Needs a build (make build) and the Debian package copyq. Takes about 20 minutes.
# Usage: bench/clipboard/run.sh [--copies N] [--idle-seconds S] [--burst N] [--sizes 0,500]
#                               [--trays none,trayer] [--only trov|copyq] [--start-only]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v copyq >/dev/null 2>&1; then
  echo "bench: CopyQ is missing; install it with: apt-get install copyq" >&2
  exit 1
fi
TROV_SESSION_TRAY=0 exec "$top/scripts/test-session.sh" python3 "$top/bench/clipboard/bench.py" --trov "$top/build/src/Trov/trov" \
  --owner "$top/build/bench/clipboard/bench-clipboard-owner" \
  --tray-watch "$top/build/bench/clipboard/bench-tray-watch" "$@"
