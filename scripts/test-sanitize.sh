#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer in
# _build/sanitize and runs the whole test suite there. Any report fails the
# run; the only suppressions are for leaks inside system libraries
# (scripts/sanitize/lsan.supp). The components are shared libraries here, so
# that the build tree holds one instrumented copy of them, not one per test.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=_build/sanitize
jobs=${JOBS:-8}

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

cmake -S . -B "$build_dir" -G Ninja -DOSTREL_SANITIZE=ON -DBUILD_SHARED_LIBS=ON -DOSTREL_BIN_DIR="$PWD/$build_dir/bin" >/dev/null
cmake --build "$build_dir" -j "$jobs"
scripts/ctest.sh "$build_dir" -j "$jobs" --output-on-failure
