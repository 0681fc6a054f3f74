#!/usr/bin/env bash
# scripts/build-windows.sh [DIR [TARGET...]]: cross-builds the Windows tree with mingw-w64 into DIR
# (default build-win); Botan and GoogleTest are built once into DIR/deps first.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}
shift $(( $# > 1 ? 1 : $# ))
scripts/windows-deps.sh "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DORVANE_BENCH=OFF >/dev/null
cmake --build "$dir" -- "$@"
