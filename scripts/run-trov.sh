#!/usr/bin/env bash
# Starts trov from the build. Without DISPLAY it starts a private Xvfb (with a tray host)
# for it; without SUPABASE_URL it starts the local backend trov-server and points trov at it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin="${TROV_BUILD_DIR:-$top/build}"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Gone before this script is: a next run finds the backend's port free.
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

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
  # trov keeps the backend address in its settings once any setting is saved, so the local
  # backend keeps one port from run to run: picked freely the first time, remembered here.
  port_file="$data/run-port"
  port=0
  if [ -f "$port_file" ]; then port=$(tr -dc 0-9 < "$port_file"); fi
  info=$(mktemp /tmp/trov-server-info.XXXXXX)
  "$bin/src/server/trov-server" --data "$data" --port "${port:-0}" > "$info" &
  server=$!
  pids+=("$server")
  for _ in $(seq 200); do
    [ -s "$info" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  line=$(head -n1 "$info"); rm -f "$info"
  if [ -z "$line" ]; then
    if [ "${port:-0}" != 0 ]; then
      echo "run: the local backend's port $port (remembered in $port_file) is taken; trov's settings point" \
           "at http://127.0.0.1:$port. Stop what uses the port, or delete $port_file to pick a new one" \
           "(then sign in again in trov)." >&2
    else
      echo "run: trov-server did not start" >&2
    fi
    exit 1
  fi
  SUPABASE_URL=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["url"])' "$line")
  SUPABASE_ANON_KEY=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["anon_key"])' "$line")
  TROV_SERVICE_URL=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["service_url"])' "$line")
  export SUPABASE_URL SUPABASE_ANON_KEY TROV_SERVICE_URL TROV_ALLOW_LOCAL_BACKEND=1
  echo "${SUPABASE_URL##*:}" | tr -dc 0-9 > "$port_file"
  echo "run: no SUPABASE_URL; started trov-server at $SUPABASE_URL (data in $data)"
fi

# trov runs as a child we wait for, so that a signal to this script ends it and the services above.
"$bin/src/Trov/trov" "$@" &
pids+=($!)
set +e
wait "${pids[-1]}"
