#!/usr/bin/env bash
# Builds libzip (and, for Windows, zlib) as static libraries from Debian's
# source packages into a cache folder outside the repository, once per
# Debian version, and prints the folder on its last line (include/, lib/).
#
#   build-libzip.sh linux    libzip for the Linux Release program, whose zlib
#                            is Debian's own static libz.a (zlib1g-dev)
#   build-libzip.sh windows  zlib and libzip cross-built with mingw-w64
#
# libzip is configured with zlib alone: no other compression method, no
# encryption, no tools. The receiver refuses entries that are not stored or
# deflated, and encrypted ones, whatever the library could read.
#
#   ZW_LIBZIP_CACHE  the cache (default ~/.cache/zelk-wormhole/linux, or
#                    .../mingw for Windows, beside libsodium and OpenSSL)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
target=${1:-linux}
case $target in
  linux) cache_name=linux ;;
  windows) cache_name=mingw ;;
  *) echo "usage: build-libzip.sh linux|windows" >&2; exit 2 ;;
esac
cache=${ZW_LIBZIP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelk-wormhole/$cache_name}
jobs=$(nproc)
source scripts/debian-source.sh

export DEBIAN_FRONTEND=noninteractive
packages=(cmake ninja-build dpkg-dev zlib1g-dev)
[ "$target" = windows ] && packages+=(gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >&2; fi
zw_enable_deb_src >&2
mkdir -p "$cache"

zlib_args=()
if [ "$target" = windows ]; then
  triple=x86_64-w64-mingw32
  zlib_version=$(zw_src_version zlib)
  [ -n "$zlib_version" ] || { echo "no source package for zlib" >&2; exit 1; }
  zlib=$cache/zlib-$zlib_version
  if [ ! -f "$zlib/.built" ]; then
    echo "cross-building zlib into $zlib" >&2
    work=$cache/work-zlib
    taken=$(zw_unpack_source zlib "$work") || { echo "could not fetch zlib's source" >&2; exit 1; }
    echo "zlib source: $taken" >&2
    rm -rf "$zlib"
    mkdir -p "$zlib/include" "$zlib/lib"
    (
      # Debian's tarball has no Windows makefile: the library's sources,
      # compiled and archived.
      cd "$work/src" &&
        for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
          uncompr zutil; do
          nice -n 10 $triple-gcc-posix -O2 -c "$c.c" -o "$c.o" || exit 1
        done &&
        $triple-ar rcs "$zlib/lib/libz.a" ./*.o &&
        cp zlib.h zconf.h "$zlib/include/"
    ) >"$work.log" 2>&1 || { tail -n 40 "$work.log" >&2; exit 1; }
    touch "$zlib/.built"
    rm -rf "$work" "$work.log"
  fi
  zlib_args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZLIB_INCLUDE_DIR="$zlib/include"
    -DZLIB_LIBRARY="$zlib/lib/libz.a")
fi

libzip_version=$(zw_src_version libzip)
[ -n "$libzip_version" ] || { echo "no source package for libzip" >&2; exit 1; }
libzip=$cache/libzip-$libzip_version
if [ ! -f "$libzip/.built" ]; then
  echo "building libzip into $libzip ($target)" >&2
  start=$(date +%s)
  work=$cache/work-libzip
  taken=$(zw_unpack_source libzip "$work") || { echo "could not fetch libzip's source" >&2; exit 1; }
  echo "libzip source: $taken" >&2
  rm -rf "$libzip"
  (
    nice -n 10 cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$libzip" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
      -DBUILD_SHARED_LIBS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
      -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
      -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF "${zlib_args[@]}" &&
      nice -n 10 cmake --build "$work/build" -j "$jobs" &&
      cmake --install "$work/build"
  ) >"$work.log" 2>&1 || { tail -n 40 "$work.log" >&2; exit 1; }
  if [ "$target" = windows ]; then cp "$zlib"/include/*.h "$libzip/include/" && cp "$zlib/lib/libz.a" "$libzip/lib/"; fi
  touch "$libzip/.built"
  rm -rf "$work" "$work.log"
  echo "libzip: $(( $(date +%s) - start )) s" >&2
fi
echo "$libzip"
