#!/usr/bin/env bash
# Builds the Debian package of the proxy from the release build (build/, configured as
# scripts/test.sh configures it) and prints the path of the .deb.
#
#   scripts/package.sh                                   build/package/quorvex-proxy_1.0.0-1_amd64.deb
#   QUORVEX_PACKAGE_VERSION=1.2.0 scripts/package.sh     another version
#
# What the package holds and does: deploy/package.cmake and the README ("Installing the package").
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORVEX_BUILD_DIR:-$root/build}
version=${QUORVEX_PACKAGE_VERSION:-1.0.0}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BENCH=OFF \
  -DQUORVEX_PACKAGE_VERSION="$version" >/dev/null
cmake --build "$build" --target quorvex-proxy >&2
rm -rf "$build/package"
(cd "$build" && cpack --config CPackConfig.cmake >&2)
deb=$(ls "$build"/package/quorvex-proxy_"$version"-1_*.deb)
echo "$deb"
