#!/usr/bin/env bash
# tests/asio-driver/run.sh [BUILD-DIR]: registers the ASIO file driver in a fresh wine prefix with
# regsvr32 and runs the engine's test over it (BUILD-DIR: the Windows build, default build-win).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=$(realpath "${1:-build-win}")
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/orvane-filedrv-wp.XXXXXX)
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
# The test must see the system's drivers, never the simulator.
unset ORVANE_VIRTUAL_HW
scripts/wine.sh wineboot -i >/dev/null 2>&1
/usr/lib/wine/wineserver -w
dll=$(scripts/wine.sh winepath -w "$dir/tests/asio-driver/orvane-filedrv.dll" 2>/dev/null | tr -d '\r')
timeout 120 scripts/wine.sh regsvr32 /s "$dll" || { echo "asio-driver: regsvr32 failed" >&2; exit 1; }
timeout 300 scripts/wine.sh "$dir/tests/asio-driver/filedrv_test.exe"
