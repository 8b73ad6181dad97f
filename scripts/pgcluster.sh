#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the router's tests: initdb into a fresh directory under /tmp,
# listening on a Unix socket in that directory only (no TCP), with fsync off.
#
#   scripts/pgcluster.sh start STATE     # starts a cluster and writes its directory to the file STATE
#   scripts/pgcluster.sh restart STATE   # pg_ctl restart of that cluster
#   scripts/pgcluster.sh halt STATE      # stops its server, keeping the cluster (connections are refused)
#   scripts/pgcluster.sh resume STATE    # starts the server of a halted cluster again
#   scripts/pgcluster.sh stop STATE      # stops it and removes its directory and STATE
#
# The socket directory is the cluster's directory, the superuser is "postgres" and every local login
# is trusted, except for members of the role "password_login", who log in with a password. initdb
# refuses to run as root, so as root the server runs as the system user "postgres".
set -euo pipefail

cmd=${1:?usage: pgcluster.sh start|restart|halt|resume|stop STATE}
state=${2:?usage: pgcluster.sh start|restart|halt|resume|stop STATE}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [[ -z $bindir ]]; then
  echo "pgcluster: no PostgreSQL server installed (scripts/setup.sh installs postgresql-15)" >&2
  exit 1
fi

as=()
if [[ $EUID -eq 0 ]]; then as=(runuser -u postgres --); fi

stop() {
  [[ -f $state ]] || return 0
  local dir
  dir=$(cat "$state")
  if [[ -d $dir/data ]]; then
    "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir" "$state"
}

# Starts the server of the cluster in $1.
start_server() {
  "${as[@]}" "$bindir/pg_ctl" -D "$1/data" -l "$1/server.log" -w -t 60 \
    -o "-k $1 -c listen_addresses= -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=500" \
    start >/dev/null
}

case $cmd in
start)
  stop
  dir=$(mktemp -d /tmp/kestrane-pg.XXXXXX)
  if [[ $EUID -eq 0 ]]; then chown postgres: "$dir"; fi
  "${as[@]}" "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    exit 1
  }
  "${as[@]}" tee "$dir/data/pg_hba.conf" >/dev/null <<'HBA'
local all +password_login scram-sha-256
local all all trust
HBA
  start_server "$dir" || {
    cat "$dir/server.log" >&2
    exit 1
  }
  "$bindir/psql" -h "$dir" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE password_login NOLOGIN" >/dev/null
  mkdir -p "$(dirname "$state")"
  echo "$dir" >"$state"
  ;;
restart)
  dir=$(cat "$state")
  "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -m fast restart >/dev/null
  ;;
halt)
  dir=$(cat "$state")
  "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -w -t 60 -m fast stop >/dev/null
  ;;
resume)
  start_server "$(cat "$state")"
  ;;
stop)
  stop
  ;;
*)
  echo "pgcluster: unknown command $cmd" >&2
  exit 2
  ;;
esac
