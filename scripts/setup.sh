#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail
# pkgconf provides pkg-config on Debian 12 (the package named pkg-config is only a transitional one).
need=(build-essential cmake ninja-build pkgconf libbotan-2-dev libgtest-dev libgmock-dev
      libbenchmark-dev python3-pytest python3-pytest-xdist python3-pytest-timeout
      python3-cryptography python3-numpy iproute2 util-linux libasound2-dev alsa-utils
      libsystemd-dev scdoc man-db groff-base dpkg-dev adduser
      clang libclang-rt-14-dev libfuzzer-14-dev)
missing=()
for p in "${need[@]}"; do
  # A removed package whose configuration files remain is known to dpkg but not installed.
  dpkg -s "$p" 2>/dev/null | grep -x 'Status: install ok installed' >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
