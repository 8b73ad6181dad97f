#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 (libFuzzer, ASan, UBSan) under
# _build/fuzz and runs each for FUZZ_SECONDS, FUZZ_JOBS at a time, from its
# seed corpus under fuzz/corpus/<name>. Inputs the runs find interesting
# collect in _build/fuzz/corpus/<name> (seeds are never touched); a crashing
# input lands in _build/fuzz/findings/<name>/ and fails the run. Ends with
# a table of how long each target ran and the coverage it reached.
#
#   FUZZ_SECONDS=60   how long each target runs
#   FUZZ_JOBS=4       targets running at once
#   FUZZ_TARGETS=...  only these targets (space-separated names)
#   JOBS=8            build parallelism
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-4}
build_dir=_build/fuzz

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DOSTREL_FUZZ=ON \
  -DOSTREL_BIN_DIR="$PWD/$build_dir/bin" >/dev/null
# Build tools run during the build are instrumented too; their leaks at exit
# are not findings.
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build_dir" --target ostrel_fuzz -j "${JOBS:-8}"

mapfile -t lines < <(grep -v '^$' "$build_dir/fuzz_targets.txt" | sort)
if [[ -n ${FUZZ_TARGETS:-} ]]; then
  wanted=" $FUZZ_TARGETS "
  selected=()
  for l in "${lines[@]}"; do
    name=${l%%$'\t'*}
    [[ $wanted == *" $name "* ]] && selected+=("$l")
  done
  lines=("${selected[@]}")
fi
if ((${#lines[@]} == 0)); then
  echo "fuzz: no targets to run" >&2
  exit 1
fi

# Reports name functions and lines.
if [[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
fi

# Leaks inside system libraries are not findings (scripts/sanitize/lsan.supp).
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitize/lsan.supp:print_suppressions=0"

logs="$build_dir/logs"
mkdir -p "$logs"

run_one() {
  local name=$1 bin=$2 seeds=$3 dict=$4
  local work="$build_dir/corpus/$name" findings="$build_dir/findings/$name/"
  mkdir -p "$work" "$findings"
  local args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$findings")
  [[ -n $dict ]] && args+=(-dict="$dict")
  local corpora=("$work")
  [[ -d $seeds ]] && corpora+=("$seeds")
  local start=$SECONDS rc=0
  "$bin" "${args[@]}" "${corpora[@]}" >"$logs/$name.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - start))" >"$logs/$name.result"
}

for l in "${lines[@]}"; do
  IFS=$'\t' read -r name bin seeds dict <<<"$l"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "fuzz: $name for ${seconds}s" >&2
  run_one "$name" "$bin" "$seeds" "$dict" &
done
wait

failed=0
printf '%-24s %8s %12s %8s %8s  %s\n' target seconds runs cov ft result
for l in "${lines[@]}"; do
  IFS=$'\t' read -r name _ <<<"$l"
  read -r rc took <"$logs/$name.result"
  log="$logs/$name.log"
  # The last status line libFuzzer printed: "#1234 DONE cov: 56 ft: 78 ...".
  status=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  runs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$status")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$status")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$status")
  result=ok
  if ((rc != 0)); then
    result="FINDING (see $log)"
    failed=1
  fi
  printf '%-24s %8s %12s %8s %8s  %s\n' "$name" "$took" "${runs:--}" "${cov:--}" "${ft:--}" "$result"
done
exit $failed
