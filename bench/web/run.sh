#!/usr/bin/env bash
# Times the web page in the system's chromium against a local trov-server: cold load to a usable
# page (signed out, and signed in and paired), the gzipped size of its JavaScript, and how long an
# item sent by trov-cli takes to show in the page. Needs a build (make build); trov-cli needs a
# D-Bus session bus, which the script starts for it. Usage: bench/web/run.sh [--loads N] [--items N]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export TROV_SERVER_BIN="$top/build/src/server/trov-server" TROV_CLI_BIN="$top/build/src/trov-cli/trov-cli"
exec node "$top/bench/web/bench.mjs" "$@"
