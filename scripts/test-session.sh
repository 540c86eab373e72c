#!/usr/bin/env bash
# Runs a command inside a private test session: its own D-Bus session bus with an
# unlocked gnome-keyring (the Secret Service), a private X server (Xvfb) with a tray
# host (none with TROV_SESSION_TRAY=0), and a throw-away HOME. Usage: test-session.sh COMMAND [ARGS...]
# Every call makes a session of its own, also inside another one: CTest runs each test through this
# script, so tests running side by side share no clipboard, keyring, bus or HOME.
set -euo pipefail
if [ "${TROV_SESSION_STAGE:-}" != bus ]; then
  TROV_SESSION_STAGE=bus exec dbus-run-session -- "$0" "$@"
fi
unset TROV_SESSION_STAGE
export TROV_IN_DBUS_SESSION=1

session_home=$(mktemp -d /tmp/trov-test-home.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$session_home"
}
trap cleanup EXIT

export HOME="$session_home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$HOME/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The Secret Service: gnome-keyring with a login keyring unlocked by a throw-away password.
eval "$(printf 'trov-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true

# A private X server; -displayfd picks a free display number.
if command -v Xvfb >/dev/null 2>&1; then
  fifo="$session_home/displayfd"
  mkfifo "$fifo"
  Xvfb -displayfd 6 -screen 0 1920x1080x24 -nolisten tcp -ac 6>"$fifo" >/dev/null 2>&1 &
  pids+=($!)
  read -r display < "$fifo"
  export DISPLAY=":$display"
  if [ "${TROV_SESSION_TRAY:-1}" != 0 ] && command -v trayer >/dev/null 2>&1; then
    trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
    pids+=($!)
  fi
fi

"$@"
