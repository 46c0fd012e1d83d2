#!/usr/bin/env bash
# Calls per second and proxy CPU per call with 1, 2 and 3 proxy processes behind nginx (round
# robin, scripts/run-balanced.sh), side by side in one run. wrk drives two MCP calls in one
# session: "tools/list" (answered from Redis and the process's registry snapshot) and
# "tools/call" of the demo server's echo (forwarded: upstream session, call, Consul look-up).
# For each it prints calls/s, latency, the CPU seconds per call of the proxies, of Redis and of
# nginx, and the Redis commands per call.
#
#   bench/balanced_load.sh [build dir]
# Environment: COUNTS ("1 2 3"), THREADS (wrk threads, 2), CONNECTIONS (32), DURATION (10s).
#
# Everything runs on this machine: wrk, nginx, Redis, the stand-ins, the demo server and the
# proxies share its cores, so calls/s shows what the machine gives, and CPU per call is the
# figure that carries over to more or bigger machines.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-${ROOT}/build}"
COUNTS="${COUNTS:-1 2 3}"
THREADS="${THREADS:-2}"
CONNECTIONS="${CONNECTIONS:-32}"
DURATION="${DURATION:-10s}"

[[ -x "${BUILD}/bin/quorvex-proxy" ]] ||
  { echo "no quorvex-proxy in ${BUILD}/bin: build it first" >&2; exit 1; }
command -v wrk >/dev/null || {
  echo "installing wrk" >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null
}

WORK="$(mktemp -d /tmp/quorvex-balanced-load.XXXXXX)"
LB_PID=""
stop_lb() {
  if [[ -n "${LB_PID}" ]]; then
    kill -TERM "${LB_PID}" 2>/dev/null || true
    wait "${LB_PID}" 2>/dev/null || true
    LB_PID=""
  fi
}
trap 'stop_lb; rm -rf "${WORK}"' EXIT

# CPU seconds (user + system) of the given processes so far.
cpu_seconds() {
  local ticks=0 pid fields
  for pid in "$@"; do
    fields=$(sed 's/^.*) //' "/proc/${pid}/stat" 2>/dev/null) || continue
    ticks=$((ticks + $(awk '{print $12 + $13}' <<<"${fields}")))
  done
  awk -v t="${ticks}" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }'
}

redis_commands() {
  REDISCLI_AUTH="$1" redis-cli -p "$2" INFO stats | tr -d '\r' |
    awk -F: '$1 == "total_commands_processed" {print $2}'
}

printf '%-10s %-9s %10s %9s %9s %14s %14s %14s %12s\n' call proxies "calls/s" "p50" "p99" \
  "proxy ms/call" "redis ms/call" "nginx ms/call" "redis cmds"
for count in ${COUNTS}; do
  QUORVEX_BUILD_DIR="${BUILD}" "${ROOT}/scripts/run-balanced.sh" --no-build --proxies "${count}" \
    >"${WORK}/lb.out" 2>"${WORK}/lb.err" &
  LB_PID=$!
  for ((n = 0; n < 1800; n++)); do
    grep -q "balanced: ready" "${WORK}/lb.out" && break
    kill -0 "${LB_PID}" 2>/dev/null || { cat "${WORK}/lb.err" >&2; exit 1; }
    sleep 0.1
  done
  # shellcheck disable=SC1090
  env_file=$(sed -n 's/^balanced: ready //p' "${WORK}/lb.out")
  source "${env_file}"
  redis_port=${REDIS_PORTS%% *}
  redis_pid=$(pgrep -f "redis-server 127.0.0.1:${redis_port}" | head -1)
  nginx_master=$(cat "$(dirname "${env_file}")/nginx.pid")
  nginx_pids="${nginx_master} $(pgrep -P "${nginx_master}" | tr '\n' ' ')"
  session=$(curl -s -D - -o /dev/null "${MCP_URL}" -H "Authorization: Bearer ${TOKEN}" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' |
    tr -d '\r' | sed -n 's/^Mcp-Session-Id: //Ip')
  [[ -n "${session}" ]] || { echo "no session through ${MCP_URL}" >&2; exit 1; }

  for call in list call; do
    if [[ "${call}" == list ]]; then
      body='{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
    else
      body='{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}}'
    fi
    cat >"${WORK}/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '${body}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Authorization"] = "Bearer ${TOKEN}"
wrk.headers["Mcp-Session-Id"] = "${session}"
LUA
    # Warm-up: the first calls fill the processes' registry snapshots and connection pools.
    wrk -t1 -c4 -d2s -s "${WORK}/post.lua" "${MCP_URL}" >/dev/null
    p0=$(cpu_seconds ${PROXY_PIDS})
    r0=$(cpu_seconds "${redis_pid}")
    n0=$(cpu_seconds ${nginx_pids})
    c0=$(redis_commands "${REDIS_PASSWORD}" "${redis_port}")
    out=$(wrk -t"${THREADS}" -c"${CONNECTIONS}" -d"${DURATION}" --latency -s "${WORK}/post.lua" \
      "${MCP_URL}")
    p1=$(cpu_seconds ${PROXY_PIDS})
    r1=$(cpu_seconds "${redis_pid}")
    n1=$(cpu_seconds ${nginx_pids})
    c1=$(redis_commands "${REDIS_PASSWORD}" "${redis_port}")
    if grep -q "Non-2xx\|Socket errors" <<<"${out}"; then echo "${out}" >&2; fi
    requests=$(awk '/requests in/ {print $1}' <<<"${out}")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"${out}")
    p50=$(awk '$1 == "50%" {print $2}' <<<"${out}")
    p99=$(awk '$1 == "99%" {print $2}' <<<"${out}")
    awk -v call="tools/${call}" -v n="${count}" -v rps="${rps}" -v p50="${p50}" -v p99="${p99}" \
      -v req="${requests}" -v p="$(awk -v a="${p0}" -v b="${p1}" 'BEGIN{print b-a}')" \
      -v r="$(awk -v a="${r0}" -v b="${r1}" 'BEGIN{print b-a}')" \
      -v x="$(awk -v a="${n0}" -v b="${n1}" 'BEGIN{print b-a}')" -v c="$((c1 - c0))" \
      'BEGIN { printf "%-10s %-9s %10.0f %9s %9s %14.3f %14.3f %14.3f %12.1f\n", call, n, rps, p50, p99,
               1000 * p / req, 1000 * r / req, 1000 * x / req, c / req }'
  done
  stop_lb
done
echo "wrk: ${THREADS} threads, ${CONNECTIONS} connections, ${DURATION} per run; $(nproc) cores"
