#!/usr/bin/env bash
# Starts the server from the build tree with a default configuration whose
# storage lies inside the checkout (make run). The configuration it uses is
# written to _build/run/config.toml each time; the addresses can be changed
# through the variables below.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
run="$root/_build/run"
listen_addr="${OSTREL_RUN_LISTEN_ADDR:-127.0.0.1:8075}"
prometheus_addr="${OSTREL_RUN_PROMETHEUS_ADDR:-127.0.0.1:9236}"

mkdir -p "$run/storage" "$run/runtime"
# The secret shared with the platform's internal API: made once, random.
if [ ! -s "$run/wendex_secret" ]; then
  (umask 077 && head -c 32 /dev/urandom | base64 >"$run/wendex_secret")
fi
cat >"$run/config.toml" <<TOML
# Written by scripts/run-server.sh; changes are overwritten by the next make run.
socket_path = "$run/ostrel.socket"
listen_addr = "$listen_addr"
prometheus_listen_addr = "$prometheus_addr"
bin_dir = "$root/_build/bin"
runtime_dir = "$run/runtime"

[[storage]]
name = "default"
path = "$run/storage"

# The platform's internal API, which the server's Git hooks call; nothing
# answers there in a development run (ostrel check reports FAILED).
[wendex]
url = "http+unix://$run/wendex.socket"
secret_file = "$run/wendex_secret"

[logging]
format = "text"
level = "info"
TOML

echo "ostrel: configuration $run/config.toml" >&2
echo "ostrel: serving on unix:$run/ostrel.socket and tcp://$listen_addr, metrics on http://$prometheus_addr/metrics" >&2
echo "ostrel: stop with Ctrl-C, or kill -TERM \$(cat $run/ostrel.pid)" >&2
# The shell hands over to the server, so signals reach it directly.
OSTREL_PID_FILE="$run/ostrel.pid" exec "$root/_build/bin/ostrel" serve "$run/config.toml"
