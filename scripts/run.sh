#!/usr/bin/env bash
# Builds and runs the whole system on this machine, in the foreground:
#
#   - a private redis-server (password quorvex-dev-redis),
#   - quorvex-devstack: the identity provider, Vault and Consul stand-ins,
#   - quorvex-execd: the execution service stand-in,
#   - two demo MCP servers: "toolbox", registered in Consul as a platform instance, and "keyed",
#     started through the execution service, which announces it on the lifecycle stream with a
#     secret template (header X-Api-Key, format "Token {value}", adapter "demo"),
#   - the proxy, with config/dev.yaml.
#
# Then it prints the proxy's URL, a fresh bearer token and a ready curl line, and shows the
# proxy's log. Ctrl-C (or any failure) stops everything it started.
#
# Ports (environment variables, defaults in brackets): QUORVEX_PROXY_PORT [8080],
# QUORVEX_REDIS_PORT [6390], QUORVEX_IDP_PORT [8180], QUORVEX_VAULT_PORT [8200],
# QUORVEX_CONSUL_PORT [8500], QUORVEX_EXEC_PORT [8090], QUORVEX_DEMO_PORT [8301] (toolbox).
# When any differs from its default, the proxy runs on a copy of config/dev.yaml with those
# ports. QUORVEX_BUILD_DIR [build] is the build directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

proxy_port=${QUORVEX_PROXY_PORT:-8080}
redis_port=${QUORVEX_REDIS_PORT:-6390}
idp_port=${QUORVEX_IDP_PORT:-8180}
vault_port=${QUORVEX_VAULT_PORT:-8200}
consul_port=${QUORVEX_CONSUL_PORT:-8500}
exec_port=${QUORVEX_EXEC_PORT:-8090}
demo_port=${QUORVEX_DEMO_PORT:-8301}
build=${QUORVEX_BUILD_DIR:-$root/build}
redis_password=quorvex-dev-redis

# Never fails: when the terminal or a pipe reading the output is gone, stopping must go on.
say() { printf '%s\n' "$*" >&2 2>/dev/null || true; }
die() {
  say "run.sh: $*"
  exit 1
}

# ---- stopping: every process this script started, newest first --------------------------------

pids=()
names=()
run_dir=""
clean_exit=0

stop_all() {
  local i pid n
  # Neither a second Ctrl-C nor a closed output (a pipe reader that Ctrl-C ended first) may cut
  # the stopping short.
  trap '' INT TERM HUP PIPE
  trap - EXIT
  set +e
  [ ${#pids[@]} -eq 0 ] || say "== stopping"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -0 "$pid" 2>/dev/null || continue
    # Each process leads a process group of its own: stop the whole group.
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for ((n = 0; n < 100; n++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      say "run.sh: ${names[i]} did not stop within 10s, killing it"
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$run_dir" ]; then
    if [ "$clean_exit" = 1 ]; then
      rm -rf "$run_dir"
    else
      say "run.sh: logs are in $run_dir"
    fi
  fi
}
trap stop_all EXIT
trap 'clean_exit=1; exit 130' INT TERM HUP

# Starts "$@" in the background with its output in $run_dir/<name>.out and .log, in a session
# (and process group) of its own: Ctrl-C reaches only this script, which stops the processes in
# order, newest first.
start() {
  local name=$1
  shift
  setsid "$@" >"$run_dir/$name.out" 2>"$run_dir/$name.log" </dev/null &
  pids+=($!)
  names+=("$name")
}

# The last lines of a process's output, to tell why it failed.
show_log() {
  say "---- $1 ($run_dir/$1.log, $run_dir/$1.out)"
  tail -n 20 "$run_dir/$1.log" "$run_dir/$1.out" 2>/dev/null >&2 || true
}

# Waits until $2 appears in the output of process $1 (the last one started).
wait_for_line() {
  local name=$1 text=$2 n
  for ((n = 0; n < 300; n++)); do
    grep -q -- "$text" "$run_dir/$name.out" 2>/dev/null && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  show_log "$name"
  die "$name did not start"
}

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# ---- preparing --------------------------------------------------------------------------------

declare -A port_of=(
  [QUORVEX_PROXY_PORT]=$proxy_port [QUORVEX_REDIS_PORT]=$redis_port
  [QUORVEX_IDP_PORT]=$idp_port [QUORVEX_VAULT_PORT]=$vault_port
  [QUORVEX_CONSUL_PORT]=$consul_port [QUORVEX_EXEC_PORT]=$exec_port
  [QUORVEX_DEMO_PORT]=$demo_port
)
for var in "${!port_of[@]}"; do
  p=${port_of[$var]}
  [[ $p =~ ^[0-9]+$ ]] && [ "$p" -ge 1 ] && [ "$p" -le 65535 ] || die "$var=$p is not a port"
done
[ "$(printf '%s\n' "${port_of[@]}" | sort -u | wc -l)" -eq ${#port_of[@]} ] ||
  die "two services would share a port: ${port_of[*]}"

"$root/scripts/install-deps.sh"

say "== building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quorvex-proxy quorvex-devstack quorvex-execd quorvex-demo-mcp
bin=$build/bin

# Checked after the build, right before the start, so that the answer is still true.
for var in "${!port_of[@]}"; do
  port_taken "${port_of[$var]}" &&
    die "port ${port_of[$var]} is taken by another program; free it or set $var to another port"
done

run_dir=$(mktemp -d /tmp/quorvex-run.XXXXXX)

config=$root/config/dev.yaml
if [ "$proxy_port:$redis_port:$idp_port:$vault_port:$consul_port:$exec_port" != \
  "8080:6390:8180:8200:8500:8090" ]; then
  config=$run_dir/dev.yaml
  sed -e "s|port: 8080|port: $proxy_port|; s|localhost:8080|localhost:$proxy_port|" \
    -e "s|127.0.0.1:6390|127.0.0.1:$redis_port|; s|127.0.0.1:8180|127.0.0.1:$idp_port|" \
    -e "s|127.0.0.1:8200|127.0.0.1:$vault_port|; s|127.0.0.1:8500|127.0.0.1:$consul_port|" \
    -e "s|127.0.0.1:8090|127.0.0.1:$exec_port|" "$root/config/dev.yaml" >"$config"
  say "== ports differ from config/dev.yaml: the proxy uses $config"
fi

# ---- starting ---------------------------------------------------------------------------------

say "== starting redis-server on 127.0.0.1:$redis_port"
# The password goes in a file, not on a command line that every user can read.
cat >"$run_dir/redis.conf" <<EOF
bind 127.0.0.1
port $redis_port
requirepass $redis_password
save ""
appendonly no
dir $run_dir
EOF
start redis redis-server "$run_dir/redis.conf"
for ((n = 0; ; n++)); do
  REDISCLI_AUTH=$redis_password redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && break
  kill -0 "${pids[-1]}" 2>/dev/null && [ $n -lt 100 ] || {
    show_log redis
    die "redis-server did not start"
  }
  sleep 0.1
done

say "== starting the identity provider, Vault and Consul stand-ins"
start devstack "$bin/quorvex-devstack" --idp-port "$idp_port" --vault-port "$vault_port" \
  --consul-port "$consul_port"
wait_for_line devstack '"consul"'

say "== starting the execution service on 127.0.0.1:$exec_port"
# The password reaches it through the environment, off its command line.
export QUORVEX_REDIS_PASSWORD=$redis_password
start execd "$bin/quorvex-execd" --addr "127.0.0.1:$exec_port" --redis-addr "127.0.0.1:$redis_port"
wait_for_line execd "listening on"

say "== starting the demo MCP server \"toolbox\" on 127.0.0.1:$demo_port (a Consul instance)"
start toolbox "$bin/quorvex-demo-mcp" --name toolbox --port "$demo_port" --json
wait_for_line toolbox "listening on"
curl -sS --fail-with-body -X PUT "http://127.0.0.1:$consul_port/v1/agent/service/register" \
  -H 'Content-Type: application/json' -d @- >/dev/null <<EOF || die "Consul registration failed"
{"ID": "mcp-toolbox-server-1", "Name": "mcp-toolbox-server", "Address": "127.0.0.1",
 "Port": $demo_port, "Tags": ["quorvex-mcp-server"],
 "Meta": {"server_name": "toolbox", "server_id": "srv-toolbox", "groups": "",
          "requires_secrets": "false"},
 "Check": {"Name": "toolbox health", "HTTP": "http://127.0.0.1:$demo_port/health",
           "Interval": "10s", "Status": "passing"}}
EOF

say "== starting the demo MCP server \"keyed\" through the execution service"
announced=$(curl -sS --fail-with-body -X POST "http://127.0.0.1:$exec_port/servers" \
  -H 'Content-Type: application/json' -d @- <<'EOF'
{"name": "keyed", "id": "srv-keyed", "mode": "sse", "prefix": "keyed_",
 "groups": ["developers"], "requires_secrets": true, "platforms": ["demo", "github"],
 "secret_template": {"server_id": "srv-keyed", "name": "Keyed demo",
   "description": "A demo server that wants an API key",
   "secrets": [{"name": "api_key", "type": "api_key", "required": true, "adapter": "demo",
                "injection": {"method": "header", "header_name": "X-Api-Key",
                              "format": "Token {value}"}}]}}
EOF
) || die "the execution service refused to start \"keyed\": $announced"
keyed_url=$(printf '%s' "$announced" | sed -n 's/.*"endpoint_urls":\["\([^"]*\)".*/\1/p')

say "== starting the proxy on localhost:$proxy_port"
start proxy "$bin/quorvex-proxy" -config "$config"
for ((n = 0; ; n++)); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://localhost:$proxy_port/health")" = 200 ] &&
    break
  kill -0 "${pids[-1]}" 2>/dev/null && [ $n -lt 600 ] || {
    show_log proxy
    die "the proxy did not come up"
  }
  sleep 0.2
done

token=$("$root/scripts/token.sh" --idp "http://127.0.0.1:$idp_port/realms/quorvex" \
  --sub alice --username alice --email alice@example.com --group developers) ||
  die "could not mint a token"

cat <<EOF

quorvex is running.

  proxy            http://localhost:$proxy_port   (user API at /v1/user, health at /health)
  identity         http://127.0.0.1:$idp_port/realms/quorvex
  vault            http://127.0.0.1:$vault_port
  consul           http://127.0.0.1:$consul_port
  execution        http://127.0.0.1:$exec_port   (GET /servers)
  demo "toolbox"   http://127.0.0.1:$demo_port   (Consul instance)
  demo "keyed"     $keyed_url   (announced by the execution service, needs an api_key secret)
  redis            127.0.0.1:$redis_port   (password $redis_password)
  logs             $run_dir

A token for alice (group developers), valid for a while; more with scripts/token.sh --idp
http://127.0.0.1:$idp_port/realms/quorvex --sub NAME --group GROUP:

  TOKEN=$token

Try the user API (the servers alice may use, with her switches and secret status; her tools;
then storing the api_key secret that "keyed" needs):

  curl -s http://localhost:$proxy_port/v1/user/servers -H "Authorization: Bearer \$TOKEN"
  curl -s http://localhost:$proxy_port/v1/user/tools -H "Authorization: Bearer \$TOKEN"
  curl -s -X POST http://localhost:$proxy_port/v1/user/secrets/srv-keyed \\
    -H "Authorization: Bearer \$TOKEN" -d '{"secrets":[{"key":"api_key","value":"demo"}]}'
  curl -s http://localhost:$proxy_port/metrics

Talk MCP to the proxy (open a session, list the tools, call toolbox's echo):

  H=(-H "Authorization: Bearer \$TOKEN" -H 'Content-Type: application/json' \\
     -H 'Accept: application/json, text/event-stream')
  SID=\$(curl -s -D - -o /dev/null "\${H[@]}" http://localhost:$proxy_port/mcp \\
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' | tr -d '\r' \\
    | sed -n 's/^Mcp-Session-Id: //Ip')
  curl -s "\${H[@]}" -H "Mcp-Session-Id: \$SID" http://localhost:$proxy_port/mcp \\
    -d '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  curl -s "\${H[@]}" -H "Mcp-Session-Id: \$SID" http://localhost:$proxy_port/mcp \\
    -d '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}}'

Ctrl-C stops everything. The proxy's log follows.

EOF

# Shows the proxy's log until the proxy ends (or Ctrl-C, which runs stop_all).
tail -n +1 -f "$run_dir/proxy.out" "$run_dir/proxy.log" --pid="${pids[-1]}" || true
status=0
wait "${pids[-1]}" || status=$?
show_log proxy
die "the proxy ended (status $status)"
