#!/usr/bin/env bash
# scripts/setup.sh [run|test]: installs the Debian packages that building and running the daemon need
# (run), or those and what the tests need (test, the default), only those that are missing.
set -euo pipefail
what=${1:-test}
# pkgconf provides pkg-config on Debian 12 (the package named pkg-config is only a transitional one).
# The configure step looks for GoogleTest and Google Benchmark, so running needs them too.
need=(build-essential cmake ninja-build pkgconf libbotan-2-dev libgtest-dev libgmock-dev
      libbenchmark-dev libasound2-dev scdoc python3-cryptography python3-numpy)
if [ "$what" = test ]; then
  need+=(python3-pytest python3-pytest-xdist python3-pytest-timeout iproute2 util-linux alsa-utils
         man-db groff-base dpkg-dev adduser clang libclang-rt-14-dev libfuzzer-14-dev
         g++-mingw-w64-x86-64-posix wine64)
elif [ "$what" != run ]; then
  echo "usage: scripts/setup.sh [run|test]" >&2
  exit 64
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# The Windows build compiles Botan and GoogleTest from Debian's source packages (apt-get source),
# which needs deb-src entries beside the binary ones.
srcs=/etc/apt/sources.list.d/orvane-deb-src.sources
updated=""
if [ "$what" = test ] && [ ! -e "$srcs" ] && ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$srcs" >/dev/null
  $SUDO apt-get update -qq
  updated=1
fi
missing=()
for p in "${need[@]}"; do
  # A removed package whose configuration files remain is known to dpkg but not installed.
  dpkg -s "$p" 2>/dev/null | grep -x 'Status: install ok installed' >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  [ -n "$updated" ] || $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
