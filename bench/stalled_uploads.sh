#!/usr/bin/env bash
# Memory of a running proxy under anonymous clients that start large uploads to /mcp and stall:
# opens CONNECTIONS connections, each sending a POST without a token that announces a 10 MiB body
# and then SENT bytes of it, holds them, and prints the proxy's resident memory before, while
# they are held, and after they are closed.
#
#   bench/stalled_uploads.sh <proxy pid> <host:port>
# Environment: CONNECTIONS (150), SENT (bytes of body each sends, 8388608), HOLD (seconds, 5).
set -euo pipefail

PID="${1:?proxy pid}"
ADDR="${2:?host:port}"
HOST="${ADDR%:*}"
PORT="${ADDR##*:}"
CONNECTIONS="${CONNECTIONS:-150}"
SENT="${SENT:-8388608}"
HOLD="${HOLD:-5}"
DECLARED=$((10 * 1024 * 1024))

rss() { awk '/^VmRSS:/ { printf "%.1f MiB", $2 / 1024 }' "/proc/${PID}/status"; }

WORK="$(mktemp -d /tmp/quorvex-stalled.XXXXXX)"
trap 'rm -rf "${WORK}"' EXIT
head -c "${SENT}" /dev/zero | tr '\0' 'x' >"${WORK}/body"

echo "before:  $(rss)"
fds=()
for _ in $(seq "${CONNECTIONS}"); do
  exec {fd}<>"/dev/tcp/${HOST}/${PORT}"
  fds+=("${fd}")
  printf 'POST /mcp HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n' \
    "${HOST}" "${DECLARED}" >&"${fd}"
  # The server may answer and close early; what it no longer takes is not an error here.
  cat "${WORK}/body" >&"${fd}" 2>/dev/null || true
done
sleep "${HOLD}"
echo "held:    $(rss) (${CONNECTIONS} connections, ${SENT} bytes sent of ${DECLARED} each)"
for fd in "${fds[@]}"; do exec {fd}>&-; done
sleep 1
echo "after:   $(rss)"
