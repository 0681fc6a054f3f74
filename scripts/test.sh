#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests in a normal build and under
# ASan+UBSan, the threading tests under TSan, the manual pages and the Debian package (installed
# and removed with dpkg), the Windows build's unit tests under wine, then the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
# Timing tests share a small machine with parallel builds and tests: a test that fails is run once
# more (the first failure stays in the log). ThreadSanitizer's runs get no second chance: a report
# there is a race, not a late thread.
retry=(--repeat until-pass:2)

echo "== unit tests"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 "${retry[@]}"

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-asan address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600 "${retry[@]}"

echo "== threading tests under ThreadSanitizer"
scripts/build.sh build-tsan thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -R 'ThreadTest\.'

echo "== manual pages, systemd unit and Debian package"
deb=$(scripts/package.sh | tail -1)
ORVANE_BUILD="$PWD/build" ORVANE_DEB="$deb" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  --timeout 600 tests/packaging

echo "== Windows build: unit tests under wine"
# A fresh prefix per run, made once before the tests share it.
export WINEPREFIX="$PWD/build-win-wineprefix"
rm -rf "$WINEPREFIX"
scripts/wine.sh wineboot -i >/dev/null 2>&1
/usr/lib/wine/wineserver -w
scripts/build-windows.sh build-win
ctest --test-dir build-win --output-on-failure -j"$jobs" --timeout 300 "${retry[@]}"
/usr/lib/wine/wineserver -k || true
unset WINEPREFIX

echo "== host tool and end-to-end tests"
ORVANE_BUILD="$PWD/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  -n "$(( jobs < 4 ? 4 : jobs ))" --timeout 120 tests/tools tests/alsa-device tests/e2e
