#!/usr/bin/env bash
# Runs several proxy processes behind nginx on this machine, round robin and without any
# stickiness, over one Redis and the platform stand-ins: for trying by hand that any process
# serves any client, and for the tests and benchmarks that show it.
#
#   scripts/run-balanced.sh [--proxies N] [--sentinel] [--upstream NAME=HOST:PORT]...
#                           [--proxy-config FILE] [--no-build]
#
#   --proxies N      proxy processes (default 2)
#   --sentinel       Redis as a primary, a replica and three sentinels; the proxies find the
#                    primary through the sentinels (redis.sentinel) and follow its failovers
#   --upstream N=A   an MCP server already running at A (host:port, serving /mcp), registered in
#                    Consul as the platform server N (repeatable); without any, the demo server
#                    "toolbox" is started and registered
#   --proxy-config F YAML appended to every proxy's configuration (further sections, such as
#                    the upstream session settings)
#   --no-build       use the programs already built in QUORVEX_BUILD_DIR (default build/)
#
# Every port is a free loopback port. When all is up it writes $run_dir/env (shell variables:
# MCP_URL, IDP_URL, EXEC_URL, PROXY_PORTS, PROXY_PIDS, PROXY_LOGS, REDIS_PORTS, SENTINEL_PORTS,
# REDIS_PASSWORD, SENTINEL_PASSWORD, TOKEN) and prints one line "balanced: ready <env file>";
# then it waits. SIGINT or SIGTERM stops everything it started. Logs are in the run directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
proxies=2
sentinel=0
build_first=1
upstreams=()
extra_config=""
while [ $# -gt 0 ]; do
  case $1 in
    --proxies) proxies=$2; shift 2 ;;
    --sentinel) sentinel=1; shift ;;
    --upstream) upstreams+=("$2"); shift 2 ;;
    --proxy-config) extra_config=$2; shift 2 ;;
    --no-build) build_first=0; shift ;;
    *) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ $proxies =~ ^[1-9][0-9]*$ ]] || { echo "run-balanced.sh: --proxies wants a number" >&2; exit 2; }
build=${QUORVEX_BUILD_DIR:-$root/build}
bin=$build/bin
redis_password=balanced-redis
sentinel_password=balanced-sentinel
master=quorvex

say() { printf '%s\n' "$*" >&2 2>/dev/null || true; }
die() {
  say "run-balanced.sh: $*"
  exit 1
}

# ---- stopping: every process started here, newest first -----------------------------------

pids=()
names=()
run_dir=$(mktemp -d /tmp/quorvex-balanced.XXXXXX)
umask 077
chmod 711 "$run_dir"  # nginx's workers, of another user, reach their temporary folders here

stop_all() {
  trap '' INT TERM HUP PIPE
  trap - EXIT
  set +e
  local i pid n
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
    for ((n = 0; n < 100; n++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  say "run-balanced.sh: stopped; logs are in $run_dir"
}
trap stop_all EXIT
trap 'exit 130' INT TERM HUP

# Starts "$@" in a session of its own, output in $run_dir/<name>.out and .log.
start() {
  local name=$1
  shift
  setsid "$@" >"$run_dir/$name.out" 2>"$run_dir/$name.log" </dev/null &
  pids+=($!)
  names+=("$name")
}

wait_for_line() {
  local name=$1 text=$2 n
  for ((n = 0; n < 600; n++)); do
    grep -q -- "$text" "$run_dir/$name.out" "$run_dir/$name.log" 2>/dev/null && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$run_dir/$name.log" "$run_dir/$name.out" >&2 2>/dev/null || true
  die "$name did not start"
}

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
taken_ports=" "
free_port() {
  local p
  while :; do
    # Below the kernel's ephemeral range (32768 up), where outgoing connections take theirs.
    p=$((10000 + RANDOM % 22000))
    [[ $taken_ports == *" $p "* ]] && continue
    port_taken "$p" && continue
    taken_ports+="$p "
    echo "$p"
    return
  done
}

wait_redis() {  # port password
  local n
  for ((n = 0; n < 100; n++)); do
    REDISCLI_AUTH=$2 redis-cli -p "$1" ping 2>/dev/null | grep -q PONG && return 0
    sleep 0.1
  done
  die "nothing answers on redis port $1"
}

# ---- building ----------------------------------------------------------------------------

if [ "$build_first" = 1 ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target quorvex-proxy quorvex-devstack quorvex-execd quorvex-demo-mcp
fi
command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
command -v nginx >/dev/null || die "nginx is not installed; run scripts/install-deps.sh"

# ---- Redis ---------------------------------------------------------------------------------

redis_ports=()
sentinel_ports=()
node_count=1
[ "$sentinel" = 1 ] && node_count=2
for ((i = 0; i < node_count; i++)); do
  port=$(free_port)
  redis_ports+=("$port")
  # Passwords go in files, off the command lines that every user can read.
  {
    echo "bind 127.0.0.1"
    echo "port $port"
    echo "requirepass $redis_password"
    echo "masterauth $redis_password"
    echo 'save ""'
    echo "appendonly no"
    echo "dir $run_dir"
    echo "dbfilename redis-$port.rdb"
    [ "$i" -gt 0 ] && echo "replicaof 127.0.0.1 ${redis_ports[0]}"
  } >"$run_dir/redis-$port.conf"
  start "redis-$port" redis-server "$run_dir/redis-$port.conf"
  wait_redis "$port" "$redis_password"
done
if [ "$sentinel" = 1 ]; then
  for ((i = 0; i < 3; i++)); do
    port=$(free_port)
    sentinel_ports+=("$port")
    cat >"$run_dir/sentinel-$port.conf" <<EOF
bind 127.0.0.1
port $port
dir $run_dir
requirepass $sentinel_password
sentinel monitor $master 127.0.0.1 ${redis_ports[0]} 2
sentinel auth-pass $master $redis_password
sentinel down-after-milliseconds $master 2000
sentinel failover-timeout $master 10000
EOF
    start "sentinel-$port" redis-sentinel "$run_dir/sentinel-$port.conf"
    wait_redis "$port" "$sentinel_password"
  done
  # The sentinels agree once each knows the replica and the two others.
  for ((n = 0; ; n++)); do
    ready=1
    for port in "${sentinel_ports[@]}"; do
      info=$(REDISCLI_AUTH=$sentinel_password redis-cli -p "$port" SENTINEL master "$master" || true)
      grep -qx 2 <<<"$(sed -n '/^num-other-sentinels$/{n;p}' <<<"$info")" || ready=0
      grep -qx 1 <<<"$(sed -n '/^num-slaves$/{n;p}' <<<"$info")" || ready=0
    done
    [ "$ready" = 1 ] && break
    [ $n -lt 300 ] || die "the sentinels did not come together"
    sleep 0.2
  done
fi

# ---- platform stand-ins and upstream MCP servers --------------------------------------------

idp_port=$(free_port)
vault_port=$(free_port)
consul_port=$(free_port)
exec_port=$(free_port)
start devstack "$bin/quorvex-devstack" --idp-port "$idp_port" --vault-port "$vault_port" \
  --consul-port "$consul_port"
wait_for_line devstack '"consul"'

export QUORVEX_REDIS_PASSWORD=$redis_password
start execd "$bin/quorvex-execd" --addr "127.0.0.1:$exec_port" \
  --redis-addr "127.0.0.1:${redis_ports[0]}"
wait_for_line execd "listening on"

if [ ${#upstreams[@]} -eq 0 ]; then
  demo_port=$(free_port)
  start toolbox "$bin/quorvex-demo-mcp" --name toolbox --port "$demo_port" --json
  wait_for_line toolbox "listening on"
  upstreams=("toolbox=127.0.0.1:$demo_port")
fi
for spec in "${upstreams[@]}"; do
  name=${spec%%=*}
  address=${spec#*=}
  curl -sS --fail-with-body -X PUT "http://127.0.0.1:$consul_port/v1/agent/service/register" \
    -H 'Content-Type: application/json' -d @- >/dev/null <<EOF || die "Consul refused $name"
{"ID": "mcp-$name-server-1", "Name": "mcp-$name-server", "Address": "${address%:*}",
 "Port": ${address##*:}, "Tags": ["quorvex-mcp-server"],
 "Meta": {"server_name": "$name", "server_id": "srv-$name", "groups": "",
          "requires_secrets": "false"},
 "Check": {"Name": "$name health", "Status": "passing"}}
EOF
done

# ---- proxies --------------------------------------------------------------------------------

if [ "$sentinel" = 1 ]; then
  sentinel_list=$(printf '127.0.0.1:%s, ' "${sentinel_ports[@]}")
  redis_section="  sentinel:
    master_name: $master
    addresses: [${sentinel_list%, }]
    password: $sentinel_password"
else
  redis_section="  address: 127.0.0.1:${redis_ports[0]}"
fi
proxy_ports=()
proxy_pids=()
proxy_logs=()
for ((i = 1; i <= proxies; i++)); do
  port=$(free_port)
  proxy_ports+=("$port")
  cat >"$run_dir/proxy-$i.yaml" <<EOF
environment: development
logging:
  level: info
server:
  host: 127.0.0.1
  port: $port
  # Every client reaches the proxies from nginx's address: one rate-limit bucket for all.
  rate_limit:
    requests_per_minute: 100000000
    burst_size: 1000000
redis:
$redis_section
  password: $redis_password
auth:
  client_id: quorvex-proxy
  resource_url: http://127.0.0.1/mcp
  issuer: http://127.0.0.1:$idp_port/realms/quorvex
  audience: [quorvex-proxy]
  server_url: http://127.0.0.1:$idp_port
vault:
  address: http://127.0.0.1:$vault_port
  namespace: quorvex
  jwt_role: quorvex-user
consul:
  address: 127.0.0.1:$consul_port
execution_url: http://127.0.0.1:$exec_port
session_ttl: 1h
EOF
  [ -z "$extra_config" ] || cat "$extra_config" >>"$run_dir/proxy-$i.yaml"
  start "proxy-$i" "$bin/quorvex-proxy" -config "$run_dir/proxy-$i.yaml"
  proxy_pids+=("${pids[-1]}")
  proxy_logs+=("$run_dir/proxy-$i.out")
done
for ((i = 0; i < proxies; i++)); do
  for ((n = 0; ; n++)); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${proxy_ports[i]}/health")" = 200 ] &&
      break
    kill -0 "${proxy_pids[i]}" 2>/dev/null && [ $n -lt 600 ] || {
      tail -n 20 "${proxy_logs[i]}" >&2
      die "proxy $((i + 1)) did not come up"
    }
    sleep 0.2
  done
done

# ---- nginx ----------------------------------------------------------------------------------

nginx_conf() {
  {
    echo "worker_processes 1;"
    echo "pid $run_dir/nginx.pid;"
    echo "error_log $run_dir/nginx.log warn;"
    echo "events { worker_connections 4096; }"
    echo "http {"
    echo "  access_log off;"
    echo "  client_body_temp_path $run_dir/nginx-body;"
    echo "  proxy_temp_path $run_dir/nginx-proxy;"
    echo "  fastcgi_temp_path $run_dir/nginx-fastcgi;"
    echo "  uwsgi_temp_path $run_dir/nginx-uwsgi;"
    echo "  scgi_temp_path $run_dir/nginx-scgi;"
    # Round robin per request: no ip_hash, no sticky cookie, no session routing.
    echo "  upstream proxies {"
    for port in "${proxy_ports[@]}"; do echo "    server 127.0.0.1:$port max_fails=1 fail_timeout=2s;"; done
    echo "    keepalive 64;"
    echo "  }"
    echo "  server {"
    echo "    listen 127.0.0.1:$lb_port;"
    echo "    location / {"
    echo "      proxy_pass http://proxies;"
    echo "      proxy_http_version 1.1;"
    echo "      proxy_set_header Connection \"\";"
    echo "      proxy_set_header Host \$host;"
    # Event streams go through as they are written.
    echo "      proxy_buffering off;"
    echo "      proxy_read_timeout 1h;"
    # A request that a process could not answer is not sent to another one: a POST may have run.
    echo "      proxy_next_upstream off;"
    echo "    }"
    echo "  }"
    echo "}"
  } >"$run_dir/nginx.conf"
}
# A port found free may be taken by another program before nginx binds it: then another one.
for ((attempt = 1; ; attempt++)); do
  lb_port=$(free_port)
  nginx_conf
  start nginx nginx -p "$run_dir" -c "$run_dir/nginx.conf" -g "daemon off;"
  for ((n = 0; ; n++)); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$lb_port/health")" = 200 ] && break 2
    kill -0 "${pids[-1]}" 2>/dev/null && [ $n -lt 100 ] || break
    sleep 0.1
  done
  if [ $attempt -lt 5 ] && grep -q "Address already in use" "$run_dir/nginx.log"; then
    kill "${pids[-1]}" 2>/dev/null || true
    continue
  fi
  cat "$run_dir/nginx.log" >&2
  die "nginx did not come up"
done

token=$("$root/scripts/token.sh" --idp "http://127.0.0.1:$idp_port/realms/quorvex" \
  --sub alice --username alice --group developers) || die "could not mint a token"

cat >"$run_dir/env" <<EOF
MCP_URL=http://127.0.0.1:$lb_port/mcp
IDP_URL=http://127.0.0.1:$idp_port/realms/quorvex
EXEC_URL=http://127.0.0.1:$exec_port
PROXY_PORTS="${proxy_ports[*]}"
PROXY_PIDS="${proxy_pids[*]}"
PROXY_LOGS="${proxy_logs[*]}"
REDIS_PORTS="${redis_ports[*]}"
SENTINEL_PORTS="${sentinel_ports[*]}"
REDIS_PASSWORD=$redis_password
SENTINEL_PASSWORD=$sentinel_password
TOKEN=$token
EOF
say "balanced: $proxies proxies behind http://127.0.0.1:$lb_port/mcp"
echo "balanced: ready $run_dir/env"
while :; do
  sleep 1 &
  wait $! || true
done
