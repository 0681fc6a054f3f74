#!/usr/bin/env bash
# tests/asio-driver/run.sh [BUILD-DIR]: registers the ASIO file driver in a fresh wine prefix with
# regsvr32 and runs the engine's test over it (BUILD-DIR: the Windows build, default build-win).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=$(realpath "${1:-build-win}")
. scripts/wine-prefix.sh
# The test must see the system's drivers, never the simulator.
unset ORVANE_VIRTUAL_HW
register() {
  dll=$(scripts/wine.sh winepath -w "$dir/tests/asio-driver/orvane-filedrv.dll" | tr -d '\r') ||
    { echo "asio-driver: winepath failed"; return 1; }
  timeout 120 scripts/wine.sh regsvr32 /s "$dll" || { echo "asio-driver: regsvr32 failed ($?)"; return 1; }
}
fresh_prefix asio-driver register
timeout 300 scripts/wine.sh "$dir/tests/asio-driver/filedrv_test.exe"
