#!/usr/bin/env bash
# Runs the README's "Try it" section as it stands: the server started the way
# its first block says (make run, less the build: scripts/run-server.sh), the
# commands of its second block in a checkout of its own, against programs of
# the build under test.
#
# Usage: readme-try-it.sh SOURCE_DIR BIN_DIR
set -euo pipefail
source_dir=$1
bin_dir=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/readme-try-it.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The section's indented blocks, each into its own file: block.1, block.2.
awk -v dir="$work" '
  /^## / { on = ($0 == "## Try it"); next }
  !on { next }
  /^    / { if (!inblock) { n++; inblock = 1 } sub(/^    /, ""); print > (dir "/block." n); next }
  /^$/ && inblock { print "" > (dir "/block." n); next }
  { inblock = 0 }
' "$source_dir/README.md"
for block in 1 2; do
  [ -s "$work/block.$block" ] || { echo "README.md: the Try it section has no block $block" >&2; exit 1; }
done

# A checkout with a history of its own: the scripts, schema files and built
# programs of the one under test, its own _build/run.
checkout="$work/checkout"
mkdir -p "$checkout/_build"
ln -s "$source_dir/scripts" "$checkout/scripts"
ln -s "$source_dir/proto" "$checkout/proto"
ln -s "$bin_dir" "$checkout/_build/bin"
git -C "$checkout" init --quiet
for n in 1 2 3; do
  echo "$n" >"$checkout/file"
  git -C "$checkout" add file
  git -C "$checkout" -c user.name=Jane -c user.email=jane@example.com commit --quiet -m "commit $n"
done
head=$(git -C "$checkout" rev-parse HEAD)

# Block 1 starts the server: its variables, with `make run`'s last step; any
# free ports, so that the test runs beside other servers.
server_command=$(grep -v '^$' "$work/block.1")
case "$server_command" in
*"make run") ;;
*) echo "README.md: the Try it section's first block is not one make run: $server_command" >&2; exit 1 ;;
esac
(
  cd "$checkout"
  export OSTREL_RUN_LISTEN_ADDR=127.0.0.1:0 OSTREL_RUN_PROMETHEUS_ADDR=127.0.0.1:0
  eval "exec env ${server_command%make run} scripts/run-server.sh"
) >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 600); do
  [ -S "$checkout/_build/run/ostrel.socket" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; echo "the server ended" >&2; exit 1; }
  sleep 0.1
done
[ -S "$checkout/_build/run/ostrel.socket" ] || { cat "$work/server.log" >&2; echo "no server socket" >&2; exit 1; }

# Block 2, as a user would type it.
if ! (cd "$checkout" && bash -euo pipefail "$work/block.2") >"$work/out" 2>&1; then
  cat "$work/out" >&2
  tail -n 30 "$work/server.log" >&2
  echo "the Try it commands failed" >&2
  exit 1
fi
cat "$work/out"
grep -qx 'name: "refs/heads/main"' "$work/out" || { echo "no default branch in the answer" >&2; exit 1; }
cloned=$(git -C "$checkout/_build/try" rev-parse HEAD)
[ "$cloned" = "$head" ] || { echo "the clone's HEAD is $cloned, not $head" >&2; exit 1; }
echo "Try it: pushed and cloned $head"
