#!/usr/bin/env bash
# Runs ctest with the given arguments. When tests fail, their output is
# printed once more at the very end, after ctest's summary, so that a log
# read from its tail shows why they failed and not only which.
set -uo pipefail

build_dir=$1
shift
ctest --test-dir "$build_dir" "$@"
rc=$?
if [ "$rc" -ne 0 ]; then
  log="$build_dir/Testing/Temporary/LastTest.log"
  failed="$build_dir/Testing/Temporary/LastTestsFailed.log"
  if [ -f "$log" ] && [ -f "$failed" ]; then
    echo
    echo "==== output of the failed tests ===="
    # LastTestsFailed.log holds "<number>:<name>" lines.
    section=$(mktemp)
    while IFS=: read -r _ name; do
      echo "---- $name"
      # A test's section runs from its "Testing:" line to its end marker.
      awk -v name="$name" '
        /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); on = ($0 == name); next }
        on && / end time: / { on = 0; next }
        on { print }
      ' "$log" >"$section"
      # How the output ended, then what went wrong, last: a log read from
      # its tail shows that first.
      tail -n 30 "$section"
      echo "...."
      grep -E -A 8 ': Failure$|ERROR: .*Sanitizer|runtime error:' "$section" | head -n 60
    done <"$failed"
  fi
fi
rm -f "${section:-}"
exit "$rc"
