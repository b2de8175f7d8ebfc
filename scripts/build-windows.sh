#!/usr/bin/env bash
# Cross-builds the Windows console program zelk-wormhole.exe (x86_64,
# mingw-w64) and the unit tests that make sense on Windows, on this Debian
# machine. Installs what it needs with apt-get, including Debian's source
# packages of libsodium, OpenSSL, zlib and libzip (scripts/build-libzip.sh),
# which it cross-builds as static
# libraries into a cache folder outside the repository (rebuilt only when
# missing or when Debian's version changes). The last line of output is
# the path of the exe.
#
#   ZW_WIN_BUILD_DIR  build folder (default build/win-release)
#   ZW_WIN_CACHE      cache of the cross-built libraries
#                     (default ~/.cache/zelk-wormhole/mingw)
#   ZW_WIN_TESTS      ON (default) or OFF: build the Windows unit tests too
#   ZW_WIN_CONFIGURE_ONLY  1: prepare the libraries and configure the build
#                     folder, build nothing (the naming check reads its
#                     compile database); the last line is the build folder
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${ZW_WIN_BUILD_DIR:-build/win-release}")
cache=${ZW_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelk-wormhole/mingw}
tests=${ZW_WIN_TESTS:-ON}
triple=x86_64-w64-mingw32
jobs=$(nproc)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# The Linux build's packages (Boost and nlohmann headers, googletest sources).
bash scripts/install-deps.sh

source scripts/debian-source.sh
zw_enable_deb_src

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 autoconf automake libtool make perl dpkg-dev googletest
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

mkdir -p "$cache"
# No build time inside the libraries (OpenSSL records its build date
# unless this is set; 0 would mean "now" to it).
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1}

sodium_version=$(zw_src_version libsodium)
[ -n "$sodium_version" ] || { echo "no source package for libsodium" >&2; exit 1; }
sodium=$cache/libsodium-$sodium_version
if [ ! -f "$sodium/.built" ]; then
  echo "cross-building libsodium $sodium_version into $sodium"
  start=$(date +%s)
  work=$(zw_fetch_source libsodium "$cache/work-libsodium")
  (cd "$work" && dpkg-source -q -x ./*.dsc src >/dev/null 2>&1)
  rm -rf "$sodium"
  (
    # (&& throughout: errexit does not hold on the left of ||)
    cd "$work/src" &&
      { [ -x configure ] || ./autogen.sh -s; } &&
      nice -n 10 ./configure -q --host=$triple --prefix="$sodium" --disable-shared --enable-static \
        CC=$triple-gcc-posix &&
      nice -n 10 make -s -j"$jobs" &&
      make -s install
  ) >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
  touch "$sodium/.built"
  rm -rf "$work"
  echo "libsodium: $(( $(date +%s) - start )) s"
fi

openssl_version=$(zw_src_version openssl)
[ -n "$openssl_version" ] || { echo "no source package for openssl" >&2; exit 1; }
openssl=$cache/openssl-$openssl_version
if [ ! -f "$openssl/.built" ]; then
  echo "cross-building OpenSSL $openssl_version into $openssl"
  start=$(date +%s)
  work=$(zw_fetch_source openssl "$cache/work-openssl")
  # The original tarball, without Debian's patches (they serve Debian's own
  # shared-library layout).
  ls "$work"/openssl_*.orig.tar.* >/dev/null 2>&1 || { echo "could not fetch OpenSSL's source" >&2; exit 1; }
  tar -C "$work" -xf "$(ls "$work"/openssl_*.orig.tar.* | grep -v '\.asc$' | head -n1)"
  rm -rf "$openssl"
  (
    cd "$work"/openssl-*/ &&
      nice -n 10 ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$triple- \
        --prefix="$openssl" --libdir=lib &&
      nice -n 10 make -s -j"$jobs" build_libs &&
      make -s install_dev
  ) >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
  touch "$openssl/.built"
  rm -rf "$work"
  echo "OpenSSL: $(( $(date +%s) - start )) s"
fi

# zlib and libzip (scripts/build-libzip.sh), into the same cache.
libzip=$(ZW_LIBZIP_CACHE="$cache" bash scripts/build-libzip.sh windows | tail -n1)

# GoogleTest for the unit tests, from Debian's googletest sources, built
# once into the same cache like the libraries above (Release, without this
# project's warning flags).
gtest=""
if [ "$tests" = ON ]; then
  gtest_version=$(dpkg-query -W -f='${Version}' googletest)
  gtest=$cache/googletest-$gtest_version
  if [ ! -f "$gtest/.built" ]; then
    echo "cross-building GoogleTest $gtest_version into $gtest"
    start=$(date +%s)
    rm -rf "$gtest" "$cache/work-googletest"
    (
      nice -n 10 cmake -S /usr/src/googletest -B "$cache/work-googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
        -DCMAKE_INSTALL_PREFIX="$gtest" -DCMAKE_INSTALL_LIBDIR=lib &&
        nice -n 10 cmake --build "$cache/work-googletest" &&
        cmake --install "$cache/work-googletest"
    ) >"$cache/googletest-build.log" 2>&1 || { tail -n 40 "$cache/googletest-build.log" >&2; exit 1; }
    touch "$gtest/.built"
    rm -rf "$cache/work-googletest" "$cache/googletest-build.log"
    echo "GoogleTest: $(( $(date +%s) - start )) s"
  fi
fi

# The header-only libraries, reached through a folder that holds nothing else.
headers=$cache/headers
mkdir -p "$headers/include"
ln -sfn /usr/include/boost "$headers/include/boost"
ln -sfn /usr/include/nlohmann "$headers/include/nlohmann"

export CCACHE_BASEDIR=$root
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DZW_WIN_HEADERS="$headers" -DZW_WIN_SODIUM="$sodium" -DZW_WIN_OPENSSL="$openssl" -DZW_WIN_LIBZIP="$libzip" \
  -DZW_WIN_GTEST="$gtest" -DZW_TESTS="$tests" -DZW_WERROR=ON >/dev/null
if [ "${ZW_WIN_CONFIGURE_ONLY:-}" = 1 ]; then
  echo "$build"
  exit 0
fi
# On Windows, "all" is the program, its libraries and the unit tests.
start=$(date +%s)
nice -n 10 cmake --build "$build"
echo "windows build time: $(( $(date +%s) - start )) s"
echo "$build/sidecars/zelk-wormhole/zelk-wormhole.exe"
