#!/usr/bin/env bash
# Pipelined GET throughput of the quorvex Redis client next to redis-benchmark, against one
# private redis-server in the same run: redis-benchmark -t get -P 16 -c 64 -n 200000, then the
# client with 64 coroutines issuing 200000 GETs over its shared pipelined connections. Prints the
# GETs per second of both and the ratio client / redis-benchmark.
#
#   bench/redis_load.sh [path/to/redis_client_bench]
# Environment: REQUESTS (200000), CLIENTS (64), PIPELINE (16), CLIENT_THREADS (1 2),
#              ROUNDS (3; the best round of each side counts).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-${ROOT}/build/bin/redis_client_bench}"
REQUESTS="${REQUESTS:-200000}"
CLIENTS="${CLIENTS:-64}"
PIPELINE="${PIPELINE:-16}"
CLIENT_THREADS="${CLIENT_THREADS:-1 2}"
ROUNDS="${ROUNDS:-3}"

if [[ ! -x "${BIN}" ]]; then
  echo "benchmark program not found: ${BIN} (build the redis_client_bench target)" >&2
  exit 1
fi
for tool in redis-server redis-benchmark redis-cli; do
  command -v "${tool}" >/dev/null || { echo "${tool} is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

WORK="$(mktemp -d /tmp/quorvex-redis-load.XXXXXX)"
REDIS_PID=""
cleanup() {
  if [[ -n "${REDIS_PID}" ]]; then
    kill "${REDIS_PID}" 2>/dev/null || true
    wait "${REDIS_PID}" 2>/dev/null || true
  fi
  rm -rf "${WORK}"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/${p}") 2>/dev/null || { echo "${p}"; return; }
  done
}

PORT="$(free_port)"
redis-server --bind 127.0.0.1 --port "${PORT}" --save '' --appendonly no --dir "${WORK}" \
  --logfile "${WORK}/redis.log" &
REDIS_PID=$!
for _ in $(seq 1 200); do
  redis-cli -p "${PORT}" ping >/dev/null 2>&1 && break
  sleep 0.05
done
redis-cli -p "${PORT}" ping >/dev/null 2>&1 || { echo "redis-server did not start" >&2; exit 1; }
# Both sides read the same 3-byte value.
redis-cli -p "${PORT}" set 'key:__rand_int__' xxx >/dev/null

best() { sort -g | tail -1; }

bench_rate() {
  redis-benchmark -p "${PORT}" -t get -P "${PIPELINE}" -c "${CLIENTS}" -n "${REQUESTS}" --csv \
    | awk -F'"' '/"GET"/ {print $4}'
}

echo "redis-server $(redis-server --version | awk '{print $3}' | cut -d= -f2), port ${PORT}," \
  "${REQUESTS} GETs per round, best of ${ROUNDS}"

rates=()
for _ in $(seq 1 "${ROUNDS}"); do rates+=("$(bench_rate)"); done
REF="$(printf '%s\n' "${rates[@]}" | best)"
printf '%-48s %12.0f GET/s\n' "redis-benchmark -P ${PIPELINE} -c ${CLIENTS}" "${REF}"

for threads in ${CLIENT_THREADS}; do
  rates=()
  for _ in $(seq 1 "${ROUNDS}"); do
    rates+=("$("${BIN}" --load "127.0.0.1:${PORT}" "${CLIENTS}" "${REQUESTS}" "${threads}" \
      | awk '/^ops_per_sec/ {print $2}')")
  done
  OURS="$(printf '%s\n' "${rates[@]}" | best)"
  printf '%-48s %12.0f GET/s   ratio %.2f\n' \
    "quorvex client, ${CLIENTS} coroutines, ${threads} I/O thread(s)" "${OURS}" \
    "$(awk -v a="${OURS}" -v b="${REF}" 'BEGIN {print a / b}')"
done
