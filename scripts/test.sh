#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests in a normal build and under
# ASan+UBSan, the unit tests under TSan, the manual pages and the Debian package (installed and
# removed with dpkg), the fuzz targets for a short time (clang), the Windows build's unit tests under
# wine, the ASIO engine over a registered driver of ours, the WASAPI engine over wine's WASAPI and the
# end-to-end tests against the Windows daemon under wine, then the end-to-end tests against the normal
# daemon and a named part of them against the ASan+UBSan daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
# What a sanitizer prints when it finds something.
san_report='ERROR: (Address|Leak|Thread|Memory)Sanitizer|WARNING: ThreadSanitizer|runtime error: |SUMMARY: UndefinedBehaviorSanitizer'

# ctest_once DIR ARGS...: runs the tests. Timing tests share a small machine with parallel builds
# and tests, so the failed ones run once more (the first failure stays in the log), unless any test's
# output holds a sanitizer report: a report is a fault, never a late thread, and is not retried away.
ctest_once() {
  local dir=$1
  shift
  if ctest --test-dir "$dir" --output-on-failure "$@"; then
    return 0
  fi
  if grep -Eq "$san_report" "$dir/Testing/Temporary/LastTest.log"; then
    echo "test: sanitizer report in $dir (not retried):"
    grep -E -m 20 "$san_report" "$dir/Testing/Temporary/LastTest.log"
    return 1
  fi
  echo "test: running the failed tests of $dir once more"
  ctest --test-dir "$dir" --output-on-failure --rerun-failed "$@" || return 1
  ! grep -Eq "$san_report" "$dir/Testing/Temporary/LastTest.log"
}

echo "== unit tests"
scripts/build.sh build
ctest_once build -j"$jobs" --timeout 300

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-asan address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest_once build-asan -j"$jobs" --timeout 600

echo "== unit tests under ThreadSanitizer"
scripts/build.sh build-tsan thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest_once build-tsan -j"$jobs" --timeout 600

echo "== manual pages, systemd unit and Debian package"
deb=$(scripts/package.sh | tail -1)
ORVANE_BUILD="$PWD/build" ORVANE_DEB="$deb" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  --timeout 600 tests/packaging

echo "== fuzz targets (clang, ASan+UBSan), a few seconds each"
if command -v clang++ >/dev/null; then
  CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DORVANE_FUZZ=ON -DORVANE_SANITIZE=address,undefined \
    -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF >/dev/null
  cmake --build build-fuzz --target fuzzers
  tests/fuzz/run.sh build-fuzz 6
else
  echo "fuzz: skipped, clang++ is missing (Debian: clang libclang-rt-14-dev libfuzzer-14-dev)"
fi

echo "== Windows build: unit tests under wine"
# A fresh prefix per run, made once before the tests share it.
export WINEPREFIX="$PWD/build-win-wineprefix"
rm -rf "$WINEPREFIX"
scripts/wine.sh wineboot -i >/dev/null 2>&1
/usr/lib/wine/wineserver -w
scripts/build-windows.sh build-win
ctest_once build-win -j"$jobs" --timeout 300
/usr/lib/wine/wineserver -k || true
unset WINEPREFIX

echo "== Windows build: the ASIO engine over our file driver, loaded from a wine prefix's registry"
tests/asio-driver/run.sh build-win

echo "== Windows build: the WASAPI engine over wine's own WASAPI and the ALSA test device"
tests/wasapi-wine/run.sh build-win build

echo "== end-to-end tests against the Windows daemon under wine"
# The harness makes a fresh prefix for this run (in a network namespace); each test copies it and
# starts its own wine server inside the test's namespace, where wine makes the daemon's sockets. The
# keys come from the Linux key tool; tests of Linux-only facilities are skipped with their reason.
ORVANE_BUILD="$PWD/build-win" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  -n "$(( jobs < 4 ? 4 : jobs ))" --timeout 120 tests/e2e

echo "== host tool and end-to-end tests"
ORVANE_BUILD="$PWD/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  -n "$(( jobs < 4 ? 4 : jobs ))" --timeout 120 tests/tools tests/alsa-device tests/e2e

echo "== end-to-end tests against the ASan+UBSan daemon: sessions, commands, streaming, keys, chaos"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ORVANE_BUILD="$PWD/build-asan" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$(( jobs < 4 ? 4 : jobs ))" --timeout 120 \
  tests/e2e/test_session.py tests/e2e/test_commands.py tests/e2e/test_streaming.py \
  tests/e2e/test_daemon.py tests/e2e/test_chaos.py
