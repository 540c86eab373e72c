#!/usr/bin/env bash
# Starts trov from the build. Without DISPLAY it starts a private Xvfb (with a tray host)
# for it; without SUPABASE_URL it starts the local backend trov-server and points trov at it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  fifo=$(mktemp -u /tmp/trov-displayfd.XXXXXX); mkfifo "$fifo"
  Xvfb -displayfd 6 -screen 0 1920x1080x24 -nolisten tcp 6>"$fifo" >/dev/null 2>&1 &
  pids+=($!)
  read -r display < "$fifo"; rm -f "$fifo"
  export DISPLAY=":$display"
  echo "run: no DISPLAY; started a private Xvfb on $DISPLAY (connect with a VNC viewer via x11vnc, or take screenshots with xwd)"
  if command -v trayer >/dev/null 2>&1; then
    trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
    pids+=($!)
  fi
fi

if [ -z "${SUPABASE_URL:-}" ] && [ -x "$bin/src/server/trov-server" ]; then
  data="${XDG_DATA_HOME:-$HOME/.local/share}/trov-server"
  mkdir -p "$data"
  info=$(mktemp /tmp/trov-server-info.XXXXXX)
  "$bin/src/server/trov-server" --data "$data" --port 0 > "$info" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$info" ] && break; sleep 0.05; done
  line=$(head -n1 "$info"); rm -f "$info"
  SUPABASE_URL=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["url"])' "$line")
  SUPABASE_ANON_KEY=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["anon_key"])' "$line")
  TROV_SERVICE_URL=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["service_url"])' "$line")
  export SUPABASE_URL SUPABASE_ANON_KEY TROV_SERVICE_URL TROV_ALLOW_LOCAL_BACKEND=1
  echo "run: no SUPABASE_URL; started trov-server at $SUPABASE_URL (data in $data)"
fi

"$bin/src/Trov/trov" "$@"
