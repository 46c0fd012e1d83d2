#!/usr/bin/env bash
# The Debian package as an operator meets it: builds it (scripts/package.sh), installs it with
# apt-get, configures it as an operator would (edits /etc/quorvex/proxy.yaml, puts the Redis
# password in /etc/quorvex/proxy.env), runs the installed program the way its systemd unit does
# (systemd itself does not run on these machines), checks /health and the metrics, upgrades it
# and removes it. Also verifies the unit (systemd-analyze verify, and the security score) and
# checks the Prometheus rules and the Grafana dashboard against the live metrics (promtool).
#
# Needs root (or sudo): it installs and removes the package quorvex-proxy on this machine. Called
# by scripts/test.sh after the tests; QUORVEX_BUILD_DIR [build] is the build directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVEX_BUILD_DIR:-$root/build}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

say() { printf 'package-test: %s\n' "$*" >&2; }
fail() {
  say "FAILED: $*"
  if [ -s "${run_dir:-}/proxy.log" ]; then
    say "the end of the service's log:"
    tail -n 30 "$run_dir/proxy.log" >&2
  fi
  exit 1
}

# Another run on this machine installs and removes the same package: one at a time. The
# processes started below close the lock's descriptor, so that none holds it after the run.
exec 9>/tmp/quorvex-package-test.lock
flock 9

run_dir=$(mktemp -d /tmp/quorvex-package-test.XXXXXX)
chmod 755 "$run_dir"
pids=()
cleanup() {
  set +e
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null
  done
  if dpkg-query -W -f='${Status}' quorvex-proxy 2>/dev/null | grep -q installed; then
    $sudo apt-get purge -y -qq quorvex-proxy >/dev/null 2>&1
  fi
  rm -rf "$run_dir"
}
trap cleanup EXIT

apt_get() {
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq \
    --no-install-recommends "$@" >"$run_dir/apt.log" 2>&1 || {
    cat "$run_dir/apt.log" >&2
    fail "apt-get $*"
  }
}

free_port() {
  local p
  while :; do
    # Below the kernel's ephemeral range (32768 up), where outgoing connections take theirs.
    p=$((10000 + RANDOM % 22000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# ---- the package --------------------------------------------------------------------------------

say "building the package"
deb=$("$root/scripts/package.sh")
cmake --build "$build" --target quorvex-devstack quorvex-execd >&2
bin=$build/bin

dpkg-deb --info "$deb" >"$run_dir/info"
grep -q '^ Depends: .*libsystemd0' "$run_dir/info" || fail "Depends misses the shared libraries"
dpkg-deb --contents "$deb" >"$run_dir/contents"
for f in ./usr/bin/quorvex-proxy ./etc/quorvex/proxy.yaml ./lib/systemd/system/quorvex-proxy.service \
  ./usr/share/doc/quorvex-proxy/README.md ./usr/share/doc/quorvex-proxy/copyright; do
  grep -q " $f\$" "$run_dir/contents" || fail "the package lacks $f"
done
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/quorvex/proxy.yaml ] ||
  fail "/etc/quorvex/proxy.yaml is not a conffile"

if dpkg-query -W -f='${Status}' quorvex-proxy 2>/dev/null | grep -q installed; then
  fail "quorvex-proxy is already installed on this machine; remove it first"
fi
say "installing $deb"
apt_get install "$deb"

getent passwd quorvex | grep -q ':/nonexistent:/usr/sbin/nologin$' || fail "no system user quorvex"
[ "$(stat -c '%a %U %G' /etc/quorvex/proxy.env)" = "640 root quorvex" ] ||
  fail "/etc/quorvex/proxy.env is not private: $(stat -c '%a %U %G' /etc/quorvex/proxy.env)"
unit=/lib/systemd/system/quorvex-proxy.service
(cd "$run_dir" && systemd-analyze verify "$unit") || fail "systemd-analyze verify"
score=$(cd "$run_dir" && systemd-analyze security --offline=true "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for quorvex-proxy.service: \([0-9.]*\) .*/\1/p')
say "systemd-analyze security: exposure $score"
awk -v s="$score" 'BEGIN { exit !(s != "" && s + 0 <= 2.0) }' ||
  fail "the unit's exposure $score is above 2.0"

# ---- the platform around it, and the operator's configuration ----------------------------------

redis_port=$(free_port)
redis_password=package-test-$RANDOM$RANDOM
printf 'bind 127.0.0.1\nport %s\nrequirepass %s\nsave ""\nappendonly no\ndir %s\n' \
  "$redis_port" "$redis_password" "$run_dir" >"$run_dir/redis.conf"
redis-server "$run_dir/redis.conf" >"$run_dir/redis.log" 2>&1 9>&- &
pids+=($!)
"$bin/quorvex-devstack" --idp-port 0 --vault-port 0 --consul-port 0 \
  >"$run_dir/devstack.out" 2>"$run_dir/devstack.log" 9>&- &
pids+=($!)
QUORVEX_REDIS_PASSWORD=$redis_password "$bin/quorvex-execd" --addr 127.0.0.1:0 \
  --redis-addr "127.0.0.1:$redis_port" >"$run_dir/execd.out" 2>"$run_dir/execd.log" 9>&- &
pids+=($!)
for _ in $(seq 300); do
  grep -q '"consul"' "$run_dir/devstack.out" && grep -q 'listening on' "$run_dir/execd.out" && break
  sleep 0.1
done
issuer=$(jq -r .issuer "$run_dir/devstack.out")
vault=$(jq -r .vault "$run_dir/devstack.out")
consul=$(jq -r .consul "$run_dir/devstack.out")
execution=$(sed -n 's/^listening on //p' "$run_dir/execd.out")
[ -n "$issuer" ] && [ -n "$execution" ] || fail "the platform stand-ins did not start"
port=$(free_port)

# What an operator edits: the addresses in the configuration, the secret in the secrets file.
conf=/etc/quorvex/proxy.yaml
$sudo sed -i -e "s|port: 8080|port: $port|" \
  -e "s|address: 127.0.0.1:6379|address: 127.0.0.1:$redis_port|" \
  -e "s|issuer: .*|issuer: $issuer|" -e "s|address: http://127.0.0.1:8200|address: $vault|" \
  -e "s|address: 127.0.0.1:8500|address: $consul|" -e "s|execution_url: .*|execution_url: $execution|" \
  "$conf"
echo "MCP_REDIS_PASSWORD=$redis_password" | $sudo tee -a /etc/quorvex/proxy.env >/dev/null

# ---- the service, started as its unit starts it -------------------------------------------------

unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
user=$(unit_value User)
nofile=$(unit_value LimitNOFILE)
# systemd raises the limit as it likes; here the test's own hard limit may be lower, and raising
# it takes a capability this sandbox may not have.
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$nofile" ]; then
  say "the unit's LimitNOFILE=$nofile is above this machine's hard limit: running with $(ulimit -Hn)"
  nofile=$(ulimit -Hn)
fi
umask_value=$(unit_value UMask)
env_file=$(unit_value EnvironmentFile)
env_file=${env_file#-}
mapfile -t env_vars < <($sudo grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$env_file")
notify=$run_dir/notify

# Runs a command line of the unit as systemd would: the unit's user, its environment file, its
# descriptor limit and umask, no new privileges, no capabilities, "/" as working directory. It
# replaces the calling shell: run it in a subshell (or in the background).
as_unit() {
  exec 9>&-
  exec $sudo env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NOTIFY_SOCKET="$notify" "${env_vars[@]}" \
    prlimit --nofile="$nofile:$nofile" -- \
    setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
    --inh-caps=-all --bounding-set=-all -- \
    sh -c "umask $umask_value && cd / && exec $1"
}

# The service manager's end of Type=notify: one line per message received.
python3 -u - "$notify" >"$run_dir/notify.log" 9>&- <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
while True:
    print(s.recv(4096).decode().replace("\n", " "))
PY
pids+=($!)
for _ in $(seq 50); do [ -S "$notify" ] && break; sleep 0.1; done

say "running the unit's ExecStartPre"
(as_unit "$(unit_value ExecStartPre)") || fail "the check of the installed configuration failed"

say "running the unit's ExecStart as $user"
as_unit "$(unit_value ExecStart)" >"$run_dir/proxy.log" 2>&1 &
proxy_pid=$!
pids+=($proxy_pid)
for _ in $(seq 600); do
  grep -q 'READY=1' "$run_dir/notify.log" && break
  kill -0 "$proxy_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'READY=1' "$run_dir/notify.log" || fail "the service never said READY=1"
pgrep -u "$user" -x quorvex-proxy >/dev/null || fail "the service does not run as $user"
[ "$(curl -s "http://127.0.0.1:$port/health")" = OK ] || fail "/health does not answer OK"
say "/health answers OK"

# ---- monitoring: the rules and the dashboard against the live metrics ---------------------------

curl -s -o /dev/null "http://127.0.0.1:$port/v1/user/profile"
curl -s -o /dev/null "http://127.0.0.1:$port/nowhere"
curl -sf "http://127.0.0.1:$port/metrics" >"$run_dir/metrics" || fail "/metrics does not answer"
"$root/scripts/check-monitoring.sh" "$run_dir/metrics" || fail "the monitoring files"

# ---- stop, upgrade, removal ----------------------------------------------------------------------

$sudo kill -TERM "$proxy_pid"
for _ in $(seq 600); do kill -0 "$proxy_pid" 2>/dev/null || break; sleep 0.1; done
wait "$proxy_pid" || fail "the service did not stop cleanly"
grep -q 'STOPPING=1' "$run_dir/notify.log" || fail "the service never said STOPPING=1"
say "stopped on SIGTERM, STOPPING=1 said"

# An upgrade keeps the edited configuration and the secrets.
say "upgrading"
$sudo dpkg-deb -R "$deb" "$run_dir/next"
$sudo sed -i 's/^Version: .*/Version: 9.9.9-1/' "$run_dir/next/DEBIAN/control"
$sudo dpkg-deb --root-owner-group -b "$run_dir/next" "$run_dir/quorvex-proxy_9.9.9-1.deb" >/dev/null
apt_get install "$run_dir/quorvex-proxy_9.9.9-1.deb"
[ "$(dpkg-query -W -f='${Version}' quorvex-proxy)" = 9.9.9-1 ] || fail "the upgrade did not happen"
grep -q "port: $port" "$conf" || fail "the upgrade lost the edited configuration"
$sudo grep -q "^MCP_REDIS_PASSWORD=$redis_password\$" /etc/quorvex/proxy.env ||
  fail "the upgrade lost the secrets file"

say "removing"
apt_get remove quorvex-proxy
[ ! -e /usr/bin/quorvex-proxy ] && [ ! -e "$unit" ] || fail "removal left the program or the unit"
grep -q "port: $port" "$conf" || fail "removal lost the edited configuration"
apt_get purge quorvex-proxy
[ ! -e /etc/quorvex ] || fail "purge left /etc/quorvex: $(ls -A /etc/quorvex)"
say "passed (exposure $score)"
