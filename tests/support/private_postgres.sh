#!/bin/sh
# A private PostgreSQL 15 for tests: a cluster in DIR, reachable only by its socket in DIR/socket.
#   private_postgres.sh start DIR          makes and starts it; prints the socket folder
#   private_postgres.sh createdb DIR NAME  a database NAME owned by the unprivileged role "trov"
#   private_postgres.sh stop DIR           stops it (pg_ctl, by the PID in its pid file)
# As root (CI), the cluster belongs to "nobody": PostgreSQL refuses to run as root.
set -eu
bin=/usr/lib/postgresql/15/bin
command=$1
dir=$2
port=5432 # no TCP listener: the number only names the socket file

as_owner() {
    if [ "$(id -u)" = 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    else
        "$@"
    fi
}

sql() {
    "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/socket" -p "$port" -U postgres -d postgres -c "$1"
}

case "$command" in
start)
    mkdir -p "$dir/cluster" "$dir/socket"
    chmod 711 "$dir"
    chmod 700 "$dir/cluster"
    if [ "$(id -u)" = 0 ]; then chown nobody:nogroup "$dir/cluster" "$dir/socket"; fi
    as_owner "$bin/initdb" -D "$dir/cluster" -U postgres --auth=trust --no-locale -E UTF8 --no-sync \
        >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Tests lose nothing they need when the machine crashes: no fsync, for speed (benchmarks
    # set TROV_POSTGRES_FSYNC=on).
    as_owner "$bin/pg_ctl" -D "$dir/cluster" -l "$dir/cluster/server.log" -w -t 60 \
        -o "-c listen_addresses='' -k $dir/socket -p $port -c fsync=${TROV_POSTGRES_FSYNC:-off} -c max_connections=200" start \
        >/dev/null || { cat "$dir/cluster/server.log" >&2; exit 1; }
    # The server connects as an ordinary role: no superuser, no CREATEDB.
    sql "CREATE ROLE trov LOGIN"
    echo "$dir/socket"
    ;;
createdb)
    sql "CREATE DATABASE \"$3\" OWNER trov"
    ;;
stop)
    if [ -f "$dir/cluster/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/cluster" -m fast -w -t 60 stop >/dev/null
    fi
    ;;
*)
    echo "usage: $0 start|createdb|stop DIR [NAME]" >&2
    exit 2
    ;;
esac
