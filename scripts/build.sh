#!/usr/bin/env bash
# scripts/build.sh [DIR [SANITIZERS [TARGET...]]]: configure and build into DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
san=${2:-}
shift $(( $# > 2 ? 2 : $# ))
extra=()
# Benchmarks are timed in a normal build only.
[ -z "$san" ] || extra+=(-DORVANE_BENCH=OFF)
cmake -S . -B "$dir" -G Ninja -DORVANE_SANITIZE="$san" "${extra[@]}" >/dev/null
cmake --build "$dir" -- "$@"
