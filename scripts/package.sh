#!/usr/bin/env bash
# scripts/package.sh [DIR]: builds the Debian package in DIR (default build-deb) for the /usr
# prefix; the .deb's path is the last line printed.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF >/dev/null
cmake --build "$dir" -- -j"${ORVANE_JOBS:-$(nproc)}"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$PWD/$dir"/*.deb
