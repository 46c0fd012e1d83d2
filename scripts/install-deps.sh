#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the proxy locally need.
# Idempotent: returns at once when everything is already there.
set -euo pipefail

packages=(
  clang-16 libclang-rt-16-dev lld-16 llvm-16 cmake ninja-build ccache pkg-config git ca-certificates curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libhiredis-dev libyaml-cpp-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  redis-server redis-tools openssl
)

# Node.js runs the MCP peers of the interoperability tests; a machine that already has a node
# (and npm) of its own keeps it.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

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
fi

# The pinned npm packages of tests/interop (the official MCP SDK and its reference server),
# installed again only when the lock file changed.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
interop="$root/tests/interop"
stamp="$interop/node_modules/.quorvex-lock"
want=$(sha256sum "$interop/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "installing the npm packages of tests/interop" >&2
  (cd "$interop" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" >"$stamp"
fi
