#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon in the foreground on a working default:
# a development key set in keys/ (made when there is none) and the example virtual hardware.
# Arguments go to the daemon; settings (ORVANE_KEYDIR, ORVANE_BACKEND, ...) pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
# Only what running needs: a first run starts without building the tests and benchmarks.
scripts/build.sh build "" orvane orvane-keygen
if [ -z "${ORVANE_KEYDIR:-}" ] && [ -z "$(ls -A keys 2>/dev/null)" ]; then
  build/orvane-keygen keys
fi
if [ -z "${ORVANE_VIRTUAL_HW:-}" ]; then
  export ORVANE_VIRTUAL_HW="$PWD/examples/virtual-hw.xml"
fi
exec build/orvane "$@"
