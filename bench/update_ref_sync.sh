#!/bin/bash
# One reference transaction creating many loose references (files
# backend), made durable two ways, measured in the same run:
#
#   each       Git syncs every lock file it writes (core.fsync with
#              "reference"), one disk flush per reference: the baseline;
#   prepared   Git writes the lock files without syncing them, the file
#              system is synced once after "prepare: ok" (syncfs, as
#              `sync -f`), then Git commits: what the server's ref
#              updates and bundle fetches do.
#
# Each round runs both on fresh repositories and prints the time of each
# and the ratio each/prepared; the end prints the median and range of the
# ratios.
#
#   bench/update_ref_sync.sh <git> [references] [rounds]
set -euo pipefail

git=${1:?usage: $0 <git> [references] [rounds]}
refs=${2:-10000}
rounds=${3:-5}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/update-ref-sync.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

export GIT_CONFIG_NOSYSTEM=1 HOME=$scratch
"$git" init -q --bare "$scratch/seed"
commit=$(GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@example.com \
  "$git" -C "$scratch/seed" commit-tree -m m "$("$git" -C "$scratch/seed" mktree </dev/null)")
awk -v c="$commit" -v n="$refs" 'BEGIN { print "start"; for (i = 0; i < n; i++) printf "create refs/heads/b/%07d %s\n", i, c }' \
  >"$scratch/updates"

fresh() {
  rm -rf "$scratch/r"
  cp -a "$scratch/seed" "$scratch/r"
}

# Seconds of one run of each way.
each() {
  fresh
  local t0=$EPOCHREALTIME
  { cat "$scratch/updates"; echo commit; } |
    "$git" -C "$scratch/r" -c core.fsync=objects,derived-metadata,reference -c core.fsyncMethod=fsync \
      update-ref --stdin >/dev/null
  echo "$EPOCHREALTIME - $t0" | bc
}
prepared() {
  fresh
  local t0=$EPOCHREALTIME line
  coproc UR { "$git" -C "$scratch/r" -c core.fsync=objects,derived-metadata -c core.fsyncMethod=fsync \
    update-ref --stdin; }
  cat "$scratch/updates" >&"${UR[1]}"
  echo prepare >&"${UR[1]}"
  read -r line <&"${UR[0]}"
  read -r line <&"${UR[0]}"
  [ "$line" = "prepare: ok" ] || { echo "unexpected: $line" >&2; exit 1; }
  sync -f "$scratch/r"
  echo commit >&"${UR[1]}"
  read -r line <&"${UR[0]}"
  [ "$line" = "commit: ok" ] || { echo "unexpected: $line" >&2; exit 1; }
  exec {UR[1]}>&-
  wait "$UR_PID"
  echo "$EPOCHREALTIME - $t0" | bc
}

ratios=()
for ((round = 1; round <= rounds; round++)); do
  a=$(each)
  b=$(prepared)
  [ "$("$git" -C "$scratch/r" for-each-ref | wc -l)" -eq "$refs" ] || { echo "references missing" >&2; exit 1; }
  r=$(echo "scale=2; $a / $b" | bc)
  ratios+=("$r")
  printf 'round %d: %d references: each %.2fs, prepared %.2fs, each/prepared %s\n' "$round" "$refs" "$a" "$b" "$r"
done
sorted=($(printf '%s\n' "${ratios[@]}" | sort -n))
printf 'each/prepared: median %s, range %s to %s\n' "${sorted[$((rounds / 2))]}" "${sorted[0]}" "${sorted[$((rounds - 1))]}"
