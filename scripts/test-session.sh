#!/usr/bin/env bash
# Runs a command inside a private test session: its own D-Bus session bus with an
# unlocked gnome-keyring (the Secret Service), a private X server (Xvfb) with a tray
# host (none with TROV_SESSION_TRAY=0), and a throw-away HOME. Usage: test-session.sh COMMAND [ARGS...]
# Every call makes a session of its own, also inside another one: CTest runs each test through this
# script, so tests running side by side share no clipboard, keyring, bus or HOME.
set -euo pipefail
#
# The bus starts the session services a desktop has, but no desktop portal: a browser or toolkit
# asking for one would start portal daemons that outlive the session (holding the test's output
# open) and mount a file system in its runtime folder. A test that needs a portal starts its own.
if [ "${TROV_SESSION_STAGE:-}" != bus ]; then
  bus_dir=$(mktemp -d /tmp/trov-test-bus.XXXXXX)
  mkdir "$bus_dir/services"
  IFS=: read -r -a data_dirs <<<"${XDG_DATA_HOME:-$HOME/.local/share}:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  for dir in "${data_dirs[@]}"; do
    for service in "$dir"/dbus-1/services/*.service; do
      [ -f "$service" ] || continue
      case "$(basename "$service")" in org.freedesktop.portal.* | org.freedesktop.impl.portal.*) continue ;; esac
      [ -e "$bus_dir/services/$(basename "$service")" ] || ln -s "$service" "$bus_dir/services/"
    done
  done 2>/dev/null
  cat >"$bus_dir/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$bus_dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  status=0
  TROV_SESSION_STAGE=bus dbus-run-session --config-file="$bus_dir/session.conf" -- "$0" "$@" || status=$?
  rm -rf "$bus_dir"
  exit "$status"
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
