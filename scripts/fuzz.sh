#!/usr/bin/env bash
# Runs the fuzz targets of fuzz/ (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer),
# one after the other, and prints a table: executions, coverage (edges), corpus size, findings.
#
#   scripts/fuzz.sh                      every target for 20 s (what the test suite runs)
#   scripts/fuzz.sh --time 300 jwt sse   the named targets for 5 minutes each
#   scripts/fuzz.sh --long               every target for 10 million executions or one hour,
#                                        whichever comes first, under nice -n 10
#
# Options: --time SECONDS, --runs N (stop after N executions), --long, --build-dir DIR
# (default build-asan), --no-build (use the targets already built there).
#
# Each target first replays its seed corpus (fuzz/corpus/<name>, never written by a run), where
# every finding is kept as a regression case, and then mutates it with its dictionary
# (fuzz/dict/<name>.dict). New inputs go to <build dir>/fuzz/<name>/corpus and findings
# (crash-*, leak-*, timeout-*, oom-*) to <build dir>/fuzz/<name>/artifacts, each with the
# command that reproduces it in <build dir>/fuzz/<name>/run.log. The exit status is non-zero
# when any target found something.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-asan
seconds=20
runs=""
long=0
do_build=1
targets=()

while [ $# -gt 0 ]; do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --long) long=1; seconds=3600; runs=10000000; shift ;;
    --build-dir) build=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzzer.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n%_fuzzer}")
  done
fi

if [ "$do_build" = 1 ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE=ON \
    -DQUORVEX_BENCH=OFF -DQUORVEX_FUZZ=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target quorvex_fuzzers
fi

export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

niceness=()
[ "$long" = 1 ] && niceness=(nice -n 10)

status=0
rows=()
for t in "${targets[@]}"; do
  bin=$build/bin/${t}_fuzzer
  seeds=$root/fuzz/corpus/$t
  if [ ! -x "$bin" ]; then
    echo "fuzz.sh: $bin is missing (build with -DQUORVEX_FUZZ=ON)" >&2
    exit 2
  fi
  work=$build/fuzz/$t
  mkdir -p "$work/corpus" "$work/artifacts"
  args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$work/artifacts/")
  [ -n "$runs" ] && args+=(-runs="$runs")
  [ -f "$root/fuzz/dict/$t.dict" ] && args+=(-dict="$root/fuzz/dict/$t.dict")
  before=$(find "$work/artifacts" -type f | wc -l)
  echo "== $t: ${niceness[*]} $bin ${args[*]} $work/corpus $seeds" >&2
  rc=0
  "${niceness[@]}" "$bin" "${args[@]}" "$work/corpus" "$seeds" >"$work/run.log" 2>&1 || rc=$?
  after=$(find "$work/artifacts" -type f | wc -l)

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/run.log" | tail -n 1)
  edges=$(grep -o 'cov: [0-9]*' "$work/run.log" | tail -n 1 | cut -d' ' -f2 || true)
  features=$(grep -o 'ft: [0-9]*' "$work/run.log" | tail -n 1 | cut -d' ' -f2 || true)
  corpus=$(find "$work/corpus" -type f | wc -l)
  findings=$((after - before))
  if [ "$rc" -ne 0 ]; then
    status=1
    [ "$findings" -eq 0 ] && findings="exit $rc"
    echo "---- $t failed (exit $rc); the end of $work/run.log:" >&2
    tail -n 60 "$work/run.log" >&2
  fi
  rows+=("$(printf '%-14s %12s %8s %9s %8s %10s' "$t" "${execs:-?}" "${edges:-?}" \
    "${features:-?}" "$corpus" "$findings")")
done

printf '%-14s %12s %8s %9s %8s %10s\n' target executions edges features corpus findings
printf '%s\n' "${rows[@]}"
exit $status
