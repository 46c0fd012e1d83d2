#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the proxy locally need.
# Also the pinned npm packages of the interoperability tests, the documentation page and its
# tests. Idempotent: quick when everything is already there.
set -euo pipefail

packages=(
  clang-16 libclang-rt-16-dev lld-16 llvm-16 cmake ninja-build ccache pkg-config git ca-certificates curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libhiredis-dev libyaml-cpp-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  redis-server redis-sentinel redis-tools nginx openssl
  libsystemd-dev
)
# The package test: CPack's dependency scan (dpkg-dev), systemd-analyze, promtool (prometheus),
# and the tools of its script.
packages+=(dpkg-dev systemd prometheus jq python3)

# Node.js runs the MCP peers of the interoperability tests and the documentation page's tools; a
# machine that already has a node (and npm) of its own keeps it. The documentation page's tests
# render it in a headless browser.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
packages+=(chromium)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # nginx, Redis and Prometheus are used as programs the tests start on loopback ports of their
  # own; the system services their packages start on a machine running systemd are not wanted.
  if [ -d /run/systemd/system ]; then
    for service in nginx redis-server redis-sentinel prometheus; do
      if printf '%s\n' "${missing[@]}" | grep -qx "${service}"; then
        $sudo systemctl disable --now "${service}" >/dev/null 2>&1 || true
      fi
    done
  fi
fi

# npm packages, pinned by their lock files: the official MCP SDK and its reference server for the
# interoperability tests (tests/interop), the Swagger UI assets embedded into the program
# (proxy/docs/ui) and the Swagger 2.0 validator of the tests (tests/swagger). Install scripts are
# not run. A directory is installed again only when its lock file changed.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for dir in "$root/tests/interop" "$root/proxy/docs/ui" "$root/tests/swagger"; do
  stamp="$dir/node_modules/.quorvex-lock"
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    echo "installing npm packages in ${dir#"$root"/}" >&2
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$want" >"$stamp"
  fi
done
