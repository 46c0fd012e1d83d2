#!/usr/bin/env bash
# Load comparison of the quorvex HTTP server with nginx on the same machine: wrk drives
# GET /health and POST /echo against both, one after the other, and prints requests per second,
# latency and the ratio quorvex / nginx.
#
#   bench/http_load.sh [path/to/http_server_bench]
# Environment: THREADS (wrk threads, 2), CONNECTIONS (64), DURATION (10s), SERVER_THREADS (2).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-${ROOT}/build/bin/http_server_bench}"
THREADS="${THREADS:-2}"
CONNECTIONS="${CONNECTIONS:-64}"
DURATION="${DURATION:-10s}"
SERVER_THREADS="${SERVER_THREADS:-2}"
QUORVEX_PORT="${QUORVEX_PORT:-18080}"
NGINX_PORT="${NGINX_PORT:-18081}"
BODY='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":{"query":"quorvex","limit":10}}}'

if [[ ! -x "${BIN}" ]]; then
  echo "benchmark program not found: ${BIN} (build the http_server_bench target)" >&2
  exit 1
fi
need_install=0
command -v wrk >/dev/null || need_install=1
[[ -x /usr/sbin/nginx ]] || command -v nginx >/dev/null || need_install=1
if [[ "${need_install}" == 1 ]]; then
  echo "installing nginx-light and wrk" >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light wrk >/dev/null
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

WORK="$(mktemp -d /tmp/quorvex-http-load.XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "${pid}" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "${pid}" 2>/dev/null || true; done
  rm -rf "${WORK}"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

"${BIN}" --serve "127.0.0.1:${QUORVEX_PORT}" --threads "${SERVER_THREADS}" >"${WORK}/quorvex.log" 2>&1 &
PIDS+=($!)
sed -e "s|@DIR@|${WORK}|g" -e "s|@PORT@|${NGINX_PORT}|g" -e "s|@BODY@|${BODY}|g" \
  "${ROOT}/bench/nginx_http_load.conf" >"${WORK}/nginx.conf"
"${NGINX}" -p "${WORK}" -c "${WORK}/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
wait_port "${QUORVEX_PORT}"
wait_port "${NGINX_PORT}"

cat >"${WORK}/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '${BODY}'
wrk.headers["Content-Type"] = "application/json"
LUA

# Sanity: both answer the same way before the load.
for port in "${QUORVEX_PORT}" "${NGINX_PORT}"; do
  exec 3<>"/dev/tcp/127.0.0.1/${port}"
  printf 'POST /echo HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' "${#BODY}" "${BODY}" >&3
  if ! grep -qF "${BODY}" <&3; then
    echo "port ${port} does not echo the body" >&2
    exit 1
  fi
  exec 3<&-
done

# Prints "requests_per_second avg_latency p50 p99".
run_wrk() {
  local url="$1" script="$2" out
  if [[ -n "${script}" ]]; then
    out="$(wrk -t"${THREADS}" -c"${CONNECTIONS}" -d"${DURATION}" --latency -s "${script}" "${url}")"
  else
    out="$(wrk -t"${THREADS}" -c"${CONNECTIONS}" -d"${DURATION}" --latency "${url}")"
  fi
  if grep -q "Non-2xx\|Socket errors" <<<"${out}"; then
    echo "${out}" >&2
  fi
  local rps avg p50 p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"${out}")"
  avg="$(awk '$1 == "Latency" {print $2; exit}' <<<"${out}")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"${out}")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"${out}")"
  echo "${rps} ${avg} ${p50} ${p99}"
}

echo "wrk: ${THREADS} threads, ${CONNECTIONS} connections, ${DURATION} per run; $(nproc) cores"
printf '%-14s %-8s %12s %10s %10s %10s\n' route server "requests/s" "avg" "p50" "p99"
for route in health echo; do
  script=""
  [[ "${route}" == echo ]] && script="${WORK}/post.lua"
  read -r q_rps q_avg q_p50 q_p99 <<<"$(run_wrk "http://127.0.0.1:${QUORVEX_PORT}/${route}" "${script}")"
  read -r n_rps n_avg n_p50 n_p99 <<<"$(run_wrk "http://127.0.0.1:${NGINX_PORT}/${route}" "${script}")"
  label="GET /health"
  [[ "${route}" == echo ]] && label="POST /echo"
  printf '%-14s %-8s %12s %10s %10s %10s\n' "${label}" quorvex "${q_rps}" "${q_avg}" "${q_p50}" "${q_p99}"
  printf '%-14s %-8s %12s %10s %10s %10s\n' "${label}" nginx "${n_rps}" "${n_avg}" "${n_p50}" "${n_p99}"
  awk -v q="${q_rps}" -v n="${n_rps}" -v l="${label}" \
    'BEGIN { if (n > 0) printf "%-14s ratio quorvex/nginx: %.2f\n", l, q / n }'
done
