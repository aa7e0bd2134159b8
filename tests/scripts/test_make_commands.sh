#!/usr/bin/env bash
# The README's two commands as a newcomer runs them:
#  - scripts/run-bench runs every benchmark program and only those (no bench_*_autogen
#    folder), goes on after a failing one, and fails only when one failed;
#  - `make run` builds only the program and the media generator (nothing of tests/ or bench/),
#    and `make bench` builds only the benchmark programs.
#   test_make_commands.sh <source-dir> <build-dir>
set -uo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
check() { # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fails=$((fails + 1)); fi
}

# --- run-bench over a made-up build folder --------------------------------------------------
fake=$work/build-release
mkdir -p "$fake/bench/bench_a_autogen" "$fake/bench/bench_b_autogen/include"
prog() { printf '#!/bin/sh\necho "figures of %s"\nexit %s\n' "$1" "$2" > "$fake/bench/$1"; chmod +x "$fake/bench/$1"; }
prog bench_a 0
prog bench_c 3
prog bench_d 0
printf 'not a program\n' > "$fake/bench/bench_notes.txt"
bash "$src/scripts/run-bench" "$fake" > "$work/out1" 2>&1
status=$?
check "a failing benchmark makes run-bench fail" test "$status" -ne 0
check "the benchmark after the failing one still runs" grep -q "figures of bench_d" "$work/out1"
check "the first benchmark runs" grep -q "figures of bench_a" "$work/out1"
check "the failure is named" grep -q "bench_c failed" "$work/out1"
check "autogen folders are no benchmarks" bash -c "! grep -q autogen '$work/out1'"
# A program whose case could not run exits 0 but says so: that is a failure too.
printf '#!/bin/sh\necho "BM_x  ERROR OCCURRED: '"'"'no window'"'"'"\nexit 0\n' > "$fake/bench/bench_c"
bash "$src/scripts/run-bench" "$fake" > "$work/out1b" 2>&1
check "a case that could not run makes run-bench fail" test $? -ne 0
check "and the program is named" grep -q "bench_c could not run every case" "$work/out1b"
rm "$fake/bench/bench_c"
bash "$src/scripts/run-bench" "$fake" > "$work/out2" 2>&1
check "all benchmarks passing: exit status 0" test $? -eq 0
check "and both ran" bash -c "grep -q 'figures of bench_a' '$work/out2' && grep -q 'figures of bench_d' '$work/out2'"
# The build's own list, when there is one, names the programs.
printf '%s\n' "$fake/bench/bench_d" > "$fake/bench/benchmarks.txt"
bash "$src/scripts/run-bench" "$fake" > "$work/out3" 2>&1
check "the build's list is followed" bash -c "grep -q 'figures of bench_d' '$work/out3' && ! grep -q 'figures of bench_a' '$work/out3'"
rm -rf "$fake/bench"
mkdir -p "$fake/bench"
bash "$src/scripts/run-bench" "$fake" > "$work/out4" 2>&1
check "no benchmark built is an error, not a silent success" test $? -ne 0

# --- what make run and make bench build -------------------------------------------------------
# The targets each command's build step asks for, from make's dry run.
targets_of() {
  # A clean make, whatever make (make test) runs this test.
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -n -C "$src" "$1" JOBS=1 |
    grep -E '^cmake --build ' | sed -n 's/.*--target //p'
}
run_targets=$(targets_of run)
check "make run builds named targets, not everything" test -n "$run_targets"
check "the build folder is a Ninja build, whose inputs can be listed" test -f "$build/build.ninja"
if [ -f "$build/build.ninja" ] && [ -n "$run_targets" ]; then
  # shellcheck disable=SC2086
  ninja -C "$build" -t inputs $run_targets > "$work/inputs" 2> "$work/inputs.err"
  check "the targets of make run exist in the build" test $? -eq 0
  check "make run builds the program" grep -qx 'orvalen' <<< "$(tr ' ' '\n' <<< "$run_targets")"
  check "make run builds the media generator" grep -qx 'mediagen' <<< "$(tr ' ' '\n' <<< "$run_targets")"
  check "make run builds nothing of the tests or benchmarks" \
    bash -c "! grep -E '(^|/)(tests|bench)/|gtest|benchmark' '$work/inputs'"
fi
bench_targets=$(targets_of bench)
check "make bench builds the benchmark programs only" test "$bench_targets" = "orvalen_benchmarks"

echo "$fails failed"
[ "$fails" -eq 0 ]
