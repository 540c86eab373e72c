#!/usr/bin/env bash
# Runs every test of the build in a private test session (see test-session.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
exec scripts/test-session.sh ctest --preset default "$@"
