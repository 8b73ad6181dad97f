#!/usr/bin/env bash
# A router before three servers, from the build tree (make run-cluster):
# a PostgreSQL cluster (Unix socket only), the router's schema migrated,
# three `ostrel serve` with a storage each, and `kestrane serve` on a Unix
# socket and loopback TCP, all under DIR (default _build/run-cluster).
#
#   scripts/run-cluster.sh [DIR]
#
# Ctrl-C (INT, TERM or HUP to this script) stops them all: the router
# gracefully first, then the servers, then the database. The tokens of the
# servers and of the router are random, made once, in files only the owner
# can read. Each server's process ID is in DIR/ostrel-N/ostrel.pid.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
run="${1:-$root/_build/run-cluster}"
bin="${KESTRANE_RUN_BIN_DIR:-$root/_build/bin}"
router_addr="${KESTRANE_RUN_LISTEN_ADDR:-127.0.0.1:2305}"
metrics_addr="${KESTRANE_RUN_PROMETHEUS_ADDR:-127.0.0.1:9652}"

mkdir -p "$run"
run="$(cd "$run" && pwd)"
token() {
  if [ ! -s "$run/$1" ]; then (umask 077 && head -c 32 /dev/urandom | base64 >"$run/$1"); fi
  cat "$run/$1"
}
node_token=$(token node_token)
router_token=$(token router_token)
token wendex_secret >/dev/null

# Only the children still running are stopped: a server stopped by hand
# leaves no process ID behind that another process may have taken.
cleanup() {
  for pid in $(jobs -pr); do kill -TERM "$pid" 2>/dev/null || true; done
  wait || true
  "$root/scripts/pgcluster.sh" stop "$run/pg.state" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

"$root/scripts/pgcluster.sh" start "$run/pg.state"
pg=$(cat "$run/pg.state")

nodes=""
servers=()
for i in 1 2 3; do
  dir="$run/ostrel-$i"
  mkdir -p "$dir/storage" "$dir/runtime"
  (umask 077 && cat >"$dir/config.toml" <<TOML)
# Written by scripts/run-cluster.sh; changes are overwritten by the next run.
socket_path = "$dir/ostrel.socket"
bin_dir = "$bin"
runtime_dir = "$dir/runtime"

[auth]
token = "$node_token"

# The platform's internal API, which the servers' Git hooks call; nothing
# answers there in a development run.
[wendex]
url = "http+unix://$dir/wendex.socket"
secret_file = "$run/wendex_secret"

[[storage]]
name = "ostrel-$i"
path = "$dir/storage"

[logging]
format = "text"
level = "warn"
TOML
  # Each program in a session of its own: a Ctrl-C reaches this script
  # only, which stops them in order.
  OSTREL_PID_FILE="$dir/ostrel.pid" setsid "$bin/ostrel" serve "$dir/config.toml" >"$dir/ostrel.log" 2>&1 &
  servers+=($!)
  nodes+="
[[virtual_storage.node]]
storage = \"ostrel-$i\"
address = \"unix:$dir/ostrel.socket\"
token = \"$node_token\"
"
done

(umask 077 && cat >"$run/kestrane.toml" <<TOML)
# Written by scripts/run-cluster.sh; changes are overwritten by the next run.
socket_path = "$run/kestrane.socket"
listen_addr = "$router_addr"
prometheus_listen_addr = "$metrics_addr"

[auth]
token = "$router_token"

[database]
host = "$pg"
port = 5432
user = "postgres"
dbname = "postgres"
sslmode = "disable"

[logging]
format = "text"
level = "info"

[[virtual_storage]]
name = "default"
$nodes
TOML

"$bin/kestrane" -config "$run/kestrane.toml" sql-migrate
for i in 1 2 3; do
  for _ in $(seq 600); do
    [ -S "$run/ostrel-$i/ostrel.socket" ] && break
    if ! kill -0 "${servers[i - 1]}" 2>/dev/null; then
      echo "run-cluster: ostrel-$i ended; see $run/ostrel-$i/ostrel.log" >&2
      exit 1
    fi
    sleep 0.1
  done
done
echo "kestrane: serving on unix:$run/kestrane.socket and tcp://$router_addr, metrics on http://$metrics_addr" >&2
echo "kestrane: the router's token is in $run/router_token; stop with Ctrl-C" >&2
setsid "$bin/kestrane" -config "$run/kestrane.toml" serve &
router=$!
# A signal starts the router's graceful stop; the wait goes on until it has
# ended (a second signal forces it), and the router's status is the script's.
trap 'kill -TERM "$router" 2>/dev/null || true' INT TERM HUP
while :; do
  status=0
  wait "$router" || status=$?
  if [ "$status" -gt 128 ] && kill -0 "$router" 2>/dev/null; then continue; fi
  break
done
exit "$status"
