#!/usr/bin/env bash
# Builds the proxy and runs every test, as CI does: installs what is missing, builds the release
# and the AddressSanitizer/UndefinedBehaviorSanitizer configurations, starts a private
# redis-server on a free loopback port and runs the tests in parallel; the sanitizer build's
# tests include a 20-second run of every fuzz target (scripts/fuzz.sh). With both
# configurations the tests run once, under the sanitizers, and the release build makes the
# programs and the Debian package, which the package test installs and runs (building and running
# every test twice took a third of a CI run's half hour). The benchmarks are not built here (see
# the README); each phase's wall time is printed at the end.
#
#   scripts/test.sh                  both configurations
#   QUORVEX_CONFIGS=release scripts/test.sh      only one ("release" or "asan"), with its tests
#   scripts/test.sh -R Config        extra arguments go to ctest (and leave the package test out)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"

jobs=$(nproc)
# Tests spend much of their time waiting on timers and peers: on 2 cores, 2 at a time kept the
# cores 66 % (release) and 80 % (sanitizers) busy, 3 at a time cut the runs by a quarter.
test_jobs=$((jobs + (jobs + 1) / 2))
configs=${QUORVEX_CONFIGS:-"release asan"}
phases=()

build_dir() { [ "$1" = asan ] && echo "$root/build-asan" || echo "$root/build"; }
# Whether a configuration's tests are built and run (see above).
tested() { [ "$1" = asan ] || [[ " $configs " != *" asan "* ]]; }

for c in $configs; do
  dir=$(build_dir "$c")
  if [ "$c" = asan ]; then
    # The fuzz targets (fuzz/) are built here too, and their short runs are tests of this build.
    flags=(-DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE=ON -DQUORVEX_BENCH=OFF -DQUORVEX_FUZZ=ON)
  else
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BENCH=OFF)
  fi
  if tested "$c"; then flags+=(-DQUORVEX_TESTS=ON); else flags+=(-DQUORVEX_TESTS=OFF); fi
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  echo "== building $c" >&2
  started=$SECONDS
  cmake --build "$dir" -j "$jobs"
  phases+=("build $c: $((SECONDS - started)) s")
done

tmp=$(mktemp -d /tmp/quorvex-test.XXXXXX)
redis_pid=""
cleanup() {
  [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local p
  while :; do
    # Below the kernel's ephemeral range (32768 up), where outgoing connections take theirs.
    p=$((10000 + RANDOM % 22000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

port=$(free_port)
redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --databases 512 \
  --dir "$tmp" --logfile "$tmp/redis.log" &
redis_pid=$!
for _ in $(seq 100); do
  redis-cli -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.05
done
export QUORVEX_TEST_REDIS_ADDR="127.0.0.1:$port"

# Sanitizer reports name functions and lines only with the toolchain's own symbolizer.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for c in $configs; do
  tested "$c" || continue
  echo "== testing $c" >&2
  started=$SECONDS
  ctest --test-dir "$(build_dir "$c")" -j "$test_jobs" --output-on-failure --timeout 600 "$@" || status=1
  phases+=("test $c: $((SECONDS - started)) s")
done

# The Debian package, installed, run as its unit runs it and removed; with the monitoring files
# checked against its metrics. Only in a whole run: it installs a package on this machine.
if [ $# -eq 0 ] && [[ " $configs " == *" release "* ]]; then
  echo "== testing the package" >&2
  started=$SECONDS
  "$root/scripts/package-test.sh" || status=1
  phases+=("package test: $((SECONDS - started)) s")
fi
echo "== wall time" >&2
printf '   %s\n' "${phases[@]}" >&2
exit $status
