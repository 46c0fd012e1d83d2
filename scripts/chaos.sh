#!/usr/bin/env bash
# The chaos run: the whole local platform of scripts/run.sh (Redis with append-only persistence,
# the identity provider, Consul, Vault, the execution service, the demo MCP servers "toolbox" and
# "keyed", the proxy) under mixed load (tool calls, lists, GET /mcp streams, secret stores,
# elicitations answered at once and one left open until a fault ends it;
# scripts/chaos-load.mjs) while faults are injected one after the other:
#
#   redis restart     Redis stopped (SIGTERM) and started again on its data after 2 s
#   upstream killed   "toolbox" killed (SIGKILL) in the middle of its streams, restarted after 3 s
#   vault stopped     the Vault stand-in stopped (SIGSTOP) for 10 s, then continued
#   proxy SIGTERM     the proxy stopped with SIGTERM under load, as a service manager does
#
# with steady windows between them, at least 60 s of load in all, everything on loopback on
# free ports. It prints a row per window: requests sent, answered with success, answered with a
# clear error, unanswered (cut), hung past their deadline, answers claiming success wrongly, the
# MCP sessions in Redis before and after and how many of those before were lost, the proxy's
# resident memory, crashed processes. The exit status is 1 when a request went unanswered or
# past its deadline, an answer was wrong, a session was lost, a process crashed, the proxy did
# not stop cleanly, its memory passed --rss-limit-mb, or a request failed in the last steady
# window (the platform must have recovered by then).
#
#   scripts/chaos.sh [--seconds N (>= 60, default 60)] [--rss-limit-mb M (default 512)]
#                    [--build-dir DIR (default build)] [--no-build]
#
# Logs, the requests (requests.jsonl) and the windows (windows.jsonl) stay in the run directory
# it names at the end.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=60
rss_limit=512
build=$root/build
do_build=1
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --rss-limit-mb) rss_limit=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,27p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "chaos.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$seconds" -ge 60 ] || { echo "chaos.sh: --seconds must be at least 60" >&2; exit 2; }

say() { printf '%s\n' "$*" >&2; }
die() {
  say "chaos.sh: $*"
  exit 1
}

if [ "$do_build" = 1 ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target quorvex-proxy quorvex-devstack quorvex-execd quorvex-demo-mcp
fi
bin=$build/bin
run_dir=$(mktemp -d /tmp/quorvex-chaos.XXXXXX)
redis_password=quorvex-chaos-redis

# ---- processes --------------------------------------------------------------------------------

declare -A pid_of=()
order=()

# Starts "$@" as process $1 in a session of its own, output in $run_dir/<name>.out and .log.
start() {
  local name=$1
  shift
  setsid "$@" >>"$run_dir/$name.out" 2>>"$run_dir/$name.log" </dev/null &
  pid_of[$name]=$!
  [[ " ${order[*]} " == *" $name "* ]] || order+=("$name")
}

stop_all() {
  local i name pid
  trap '' INT TERM
  set +e
  for ((i = ${#order[@]} - 1; i >= 0; i--)); do
    name=${order[i]}
    pid=${pid_of[$name]:-}
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || continue
    kill -CONT "$pid" 2>/dev/null
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits until $2 appears in the output of process $1.
wait_for_line() {
  for _ in $(seq 300); do
    grep -q -- "$2" "$run_dir/$1.out" 2>/dev/null && return 0
    kill -0 "${pid_of[$1]}" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$run_dir/$1.log" "$run_dir/$1.out" >&2 || true
  die "$1 did not start"
}

# Below the kernel's range of ephemeral ports (32768 and up), where the outgoing connections of
# everything else on the machine could take a port between this check and the bind.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    [[ " ${taken[*]:-} " == *" $p "* ]] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
taken=()
redis_port=$(free_port); taken+=("$redis_port")
idp_port=$(free_port); taken+=("$idp_port")
vault_port=$(free_port); taken+=("$vault_port")
consul_port=$(free_port); taken+=("$consul_port")
exec_port=$(free_port); taken+=("$exec_port")
toolbox_port=$(free_port); taken+=("$toolbox_port")
proxy_port=$(free_port); taken+=("$proxy_port")

rcli() { REDISCLI_AUTH=$redis_password redis-cli -p "$redis_port" "$@"; }

start_redis() {
  start redis redis-server "$run_dir/redis.conf"
  for _ in $(seq 100); do
    rcli ping 2>/dev/null | grep -q PONG && return 0
    sleep 0.1
  done
  die "redis-server did not start"
}

start_toolbox() {
  # toolbox waits for answers to its questions longer than the run lasts: the "question" load
  # never answers, so only a fault ends those calls.
  start toolbox "$bin/quorvex-demo-mcp" --name toolbox --port "$toolbox_port" --sse \
    --elicitation-timeout 10m
  wait_for_line toolbox "listening on"
}

# ---- the platform -----------------------------------------------------------------------------

say "== starting the platform in $run_dir"
mkdir -p "$run_dir/redis"
cat >"$run_dir/redis.conf" <<EOF
bind 127.0.0.1
port $redis_port
requirepass $redis_password
appendonly yes
appendfsync everysec
save ""
dir $run_dir/redis
logfile $run_dir/redis.log
EOF
start_redis

# Vault runs in a process of its own, so that stopping it stops nothing else; it checks logins
# against the identity provider of the other process, over HTTP as any relying party does.
start devstack "$bin/quorvex-devstack" --idp-port "$idp_port" --vault-port 0 \
  --consul-port "$consul_port"
wait_for_line devstack '"consul"'
issuer=http://127.0.0.1:$idp_port/realms/quorvex
start vault "$bin/quorvex-devstack" --idp-port 0 --vault-port "$vault_port" --consul-port 0 \
  --issuer "$issuer"
wait_for_line vault '"vault"'

# The password reaches the execution service through the environment, off its command line.
export QUORVEX_REDIS_PASSWORD=$redis_password
start execd "$bin/quorvex-execd" \
  --addr "127.0.0.1:$exec_port" --redis-addr "127.0.0.1:$redis_port"
wait_for_line execd "listening on"

start_toolbox
curl -sS --fail-with-body -X PUT "http://127.0.0.1:$consul_port/v1/agent/service/register" \
  -H 'Content-Type: application/json' -d @- >/dev/null <<EOF || die "Consul registration failed"
{"ID": "mcp-toolbox-server-1", "Name": "mcp-toolbox-server", "Address": "127.0.0.1",
 "Port": $toolbox_port, "Tags": ["quorvex-mcp-server"],
 "Meta": {"server_name": "toolbox", "server_id": "srv-toolbox", "groups": "",
          "requires_secrets": "false"},
 "Check": {"Name": "toolbox health", "HTTP": "http://127.0.0.1:$toolbox_port/health",
           "Interval": "2s", "Status": "passing"}}
EOF

curl -sS --fail-with-body -X POST "http://127.0.0.1:$exec_port/servers" \
  -H 'Content-Type: application/json' -d @- >/dev/null <<'EOF' || die "execd refused \"keyed\""
{"name": "keyed", "id": "srv-keyed", "mode": "sse", "prefix": "keyed_",
 "require_header": "X-Api-Key",
 "groups": ["developers"], "requires_secrets": true, "platforms": ["demo", "github"],
 "secret_template": {"server_id": "srv-keyed", "name": "Keyed demo",
   "secrets": [{"name": "api_key", "type": "api_key", "required": true, "adapter": "demo",
                "injection": {"method": "header", "header_name": "X-Api-Key",
                              "format": "Token {value}"}}]}}
EOF

# The proxy: config/dev.yaml on these ports, with a rate limit no load here reaches.
sed -e "s|port: 8080|port: $proxy_port|; s|localhost:8080|localhost:$proxy_port|" \
  -e "s|127.0.0.1:6390|127.0.0.1:$redis_port|; s|quorvex-dev-redis|$redis_password|" \
  -e "s|127.0.0.1:8180|127.0.0.1:$idp_port|; s|127.0.0.1:8200|127.0.0.1:$vault_port|" \
  -e "s|127.0.0.1:8500|127.0.0.1:$consul_port|; s|127.0.0.1:8090|127.0.0.1:$exec_port|" \
  -e "s|requests_per_minute: 600|requests_per_minute: 1000000|; s|burst_size: 100|burst_size: 100000|" \
  "$root/config/dev.yaml" >"$run_dir/proxy.yaml"
start proxy "$bin/quorvex-proxy" -config "$run_dir/proxy.yaml"
for _ in $(seq 600); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$proxy_port/health")" = 200 ] &&
    break
  kill -0 "${pid_of[proxy]}" 2>/dev/null || break
  sleep 0.2
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$proxy_port/health")" = 200 ] || {
  tail -n 30 "$run_dir/proxy.out" "$run_dir/proxy.log" >&2
  die "the proxy did not come up"
}

tokens=()
for user in alice bob; do
  tokens+=("$("$root/scripts/token.sh" --idp "$issuer" --sub "$user" --username "$user" \
    --group developers --ttl 7200)") || die "could not mint a token"
done
# keyed needs each user's api_key before the first call.
for t in "${tokens[@]}"; do
  curl -sS --fail-with-body -X POST "http://127.0.0.1:$proxy_port/v1/user/secrets/srv-keyed" \
    -H "Authorization: Bearer $t" -d '{"secrets":[{"key":"api_key","value":"demo"}]}' \
    >/dev/null || die "storing the keyed secret failed"
done

# ---- load and faults --------------------------------------------------------------------------

tail_seconds=6
cat >"$run_dir/load.json" <<EOF
{"proxy": "http://127.0.0.1:$proxy_port", "seconds": $((seconds + tail_seconds)), "pauseMs": 50,
 "questionDeadlineMs": $(((seconds + tail_seconds + 30) * 1000)),
 "tokens": ["${tokens[0]}", "${tokens[1]}"],
 "workers": {"echo": 4, "slow": 2, "lists": 2, "keyed": 1, "secrets": 1, "stream": 3,
             "elicit": 2, "question": 1}}
EOF

now_ms() { date +%s%3N; }
sessions() { rcli --scan --pattern 'session:*' 2>/dev/null | sort; }
rss_mib() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/${pid_of[proxy]}/status" 2>/dev/null || echo "-"; }
# The processes that should be running and are not, except those named in $1.
crashed() {
  local name out=()
  for name in "${order[@]}"; do
    [[ " $1 " == *" $name "* ]] && continue
    kill -0 "${pid_of[$name]}" 2>/dev/null || out+=("\"$name\"")
  done
  local IFS=,
  echo "[${out[*]}]"
}

# Windows follow each other without a gap: each begins where the one before ended.
window_start=0
window_end=""
before_file=$run_dir/sessions.before
begin() {
  window_start=${window_end:-$(now_ms)}
  sessions >"$before_file"
}
# Ends the current window: end($1 name, $2 processes allowed to be down, $3 true when every
# request there must succeed).
end() {
  local after=$run_dir/sessions.after lost
  window_end=$(now_ms)
  sessions >"$after"
  lost=$(comm -23 "$before_file" "$after" | wc -l)
  printf '{"name":"%s","start":%s,"end":%s,"sessionsBefore":%s,"sessionsAfter":%s,"sessionsLost":%s,"rssMiB":"%s","crashed":%s,"clean":%s}\n' \
    "$1" "$window_start" "$window_end" "$(wc -l <"$before_file")" "$(wc -l <"$after")" "$lost" \
    "$(rss_mib)" "$(crashed "${2:-}")" "${3:-false}" >>"$run_dir/windows.jsonl"
  say "   $1: done"
}

say "== load for ${seconds}s, then the proxy is stopped under load"
node "$root/scripts/chaos-load.mjs" load "$run_dir/load.json" "$run_dir/requests.jsonl" \
  >"$run_dir/load.log" 2>&1 &
load_pid=$!
run_started=$(now_ms)

begin
sleep 8
end "steady (warm-up)"

begin
kill -TERM "${pid_of[redis]}"
wait "${pid_of[redis]}" 2>/dev/null || true
sleep 2
start_redis
sleep 5
end "redis restart"

begin
sleep 2
kill -KILL "${pid_of[toolbox]}"
wait "${pid_of[toolbox]}" 2>/dev/null || true
sleep 3
start_toolbox
sleep 5
end "upstream killed"

begin
kill -STOP "${pid_of[vault]}"
sleep 10
kill -CONT "${pid_of[vault]}"
sleep 5
end "vault stopped"

begin
elapsed=$((($(now_ms) - run_started) / 1000))
sleep $((seconds > elapsed + 5 ? seconds - elapsed : 5))
end "steady (after)" "" true

begin
kill -TERM "${pid_of[proxy]}"
proxy_status=0
stopped=0
for _ in $(seq 200); do
  kill -0 "${pid_of[proxy]}" 2>/dev/null || { stopped=1; break; }
  sleep 0.1
done
if [ "$stopped" = 1 ]; then
  wait "${pid_of[proxy]}" || proxy_status=$?
else
  proxy_status="no exit within 20 s"
fi
wait "$load_pid" || die "the load driver failed: $(tail -n 5 "$run_dir/load.log")"
end "proxy SIGTERM" "proxy"

# ---- the table ---------------------------------------------------------------------------------

status=0
node "$root/scripts/chaos-load.mjs" report "$run_dir/requests.jsonl" "$run_dir/windows.jsonl" ||
  status=1
max_rss=$(grep -o '"rssMiB":"[0-9]*"' "$run_dir/windows.jsonl" | grep -o '[0-9]*' | sort -n | tail -n 1)
say ""
say "proxy exit status after SIGTERM: $proxy_status; largest RSS seen: ${max_rss:-?} MiB (limit $rss_limit)"
[ "$proxy_status" = 0 ] || status=1
[ -n "$max_rss" ] && [ "$max_rss" -le "$rss_limit" ] || status=1
if grep -q -i -e 'AddressSanitizer' -e 'runtime error' -e 'Unhandled exception' \
  "$run_dir/proxy.out" "$run_dir/proxy.log"; then
  say "the proxy's log reports a crash or a handler exception"
  status=1
fi
say "run directory: $run_dir"
exit $status
