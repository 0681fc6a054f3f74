#!/usr/bin/env bash
# tests/asio-driver/run.sh [BUILD-DIR]: registers the ASIO file driver in a fresh wine prefix with
# regsvr32 and runs the engine's test over it (BUILD-DIR: the Windows build, default build-win).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=$(realpath "${1:-build-win}")
export WINEPREFIX=""
cleanup() {
  [ -z "$WINEPREFIX" ] && return
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# The test must see the system's drivers, never the simulator.
unset ORVANE_VIRTUAL_HW
# prepare: a fresh prefix with the driver registered; every failing step says which it was.
prepare() {
  WINEPREFIX=$(mktemp -d /tmp/orvane-filedrv-wp.XXXXXX)
  scripts/wine.sh wineboot -i >"$WINEPREFIX.boot.log" 2>&1 ||
    { echo "asio-driver: wineboot failed ($?):"; tail -5 "$WINEPREFIX.boot.log"; return 1; }
  rm -f "$WINEPREFIX.boot.log"
  /usr/lib/wine/wineserver -w
  dll=$(scripts/wine.sh winepath -w "$dir/tests/asio-driver/orvane-filedrv.dll" | tr -d '\r') ||
    { echo "asio-driver: winepath failed"; return 1; }
  timeout 120 scripts/wine.sh regsvr32 /s "$dll" || { echo "asio-driver: regsvr32 failed ($?)"; return 1; }
}
# Preparing a prefix on a loaded machine was once seen to fail without a word; the test
# itself is never run twice.
if ! prepare; then
  cleanup
  echo "asio-driver: preparing the prefix once more"
  prepare
fi
timeout 300 scripts/wine.sh "$dir/tests/asio-driver/filedrv_test.exe"
