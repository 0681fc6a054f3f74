#!/usr/bin/env bash
# windows-deps.sh DIR: cross-builds static Botan 2.19 (only the modules the daemon uses) and
# GoogleTest for Windows x86-64 from Debian's source packages, installed into DIR/deps. Each is
# built once; a later run finds its stamp and does nothing. With WINEPREFIX set, Botan's self-test
# runs under wine after its build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
deps=$out/deps
src=$out/deps-src
jobs=${ORVANE_JOBS:-6}
mkdir -p "$deps" "$src"
host=x86_64-w64-mingw32

fetch() { # fetch PACKAGE: unpacks Debian's source of PACKAGE under $src, prints its folder
  local d
  d=$(find "$src" -maxdepth 1 -type d -name "$1-[0-9]*" | head -n 1)
  if [ -z "$d" ]; then
    (cd "$src" && apt-get source -qq "$1" >/dev/null 2>&1) ||
      { echo "windows-deps: apt-get source $1 failed (is there a deb-src entry? scripts/setup.sh adds one)" >&2; exit 1; }
    d=$(find "$src" -maxdepth 1 -type d -name "$1-[0-9]*" | head -n 1)
  fi
  echo "$d"
}

if [ ! -e "$deps/.botan" ]; then
  b=$(fetch botan)
  modules=auto_rng,system_rng,hmac_drbg,base64,pem,ecdsa,ecdh,emsa1,sha2_32,sha2_64,hkdf,hmac
  modules+=,chacha20poly1305,pbes2,aes,cbc,pbkdf2
  (cd "$b" && /usr/bin/python3 configure.py --os=mingw --cpu=x86_64 --cc=gcc \
      --cc-bin=$host-g++-posix --ar-command=$host-ar --disable-shared --ldflags=-static --minimized-build \
      --enable-modules=$modules --without-documentation --build-targets=static,tests \
      --prefix="$deps" --with-build-dir="$out/deps-botan" >/dev/null &&
    make -s -f "$out/deps-botan/Makefile" -j"$jobs" >"$out/deps-botan.log" 2>&1 &&
    make -s -f "$out/deps-botan/Makefile" install >/dev/null)
  # Botan's own self-test, once, when there is a wine prefix to run it in.
  if [ -n "${WINEPREFIX:-}" ]; then
    (cd "$b" && "$root/scripts/wine.sh" "$out/deps-botan/botan-test.exe" --data-dir=src/tests/data >"$out/deps-botan-test.log" 2>&1) ||
      { echo "windows-deps: Botan's self-test failed under wine (see $out/deps-botan-test.log)" >&2; exit 1; }
  fi
  touch "$deps/.botan"
fi

if [ ! -e "$deps/.gtest" ]; then
  g=$(fetch googletest)
  cmake -S "$g" -B "$out/deps-gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_force_shared_crt=ON >/dev/null
  cmake --build "$out/deps-gtest" -- -j"$jobs" >/dev/null
  cmake --install "$out/deps-gtest" >/dev/null
  touch "$deps/.gtest"
fi
