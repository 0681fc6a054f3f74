#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
if [ -x build/orvane ]; then
  if [ ! -e keys/endpoint.key.pem ] && [ -x build/orvane-keygen ]; then
    build/orvane-keygen keys
  fi
  if [ -z "${ORVANE_VIRTUAL_HW:-}" ] && [ -e examples/virtual-hw.xml ]; then
    export ORVANE_VIRTUAL_HW="$PWD/examples/virtual-hw.xml"
  fi
  exec build/orvane "$@"
fi
echo "run: the daemon is not built yet"
