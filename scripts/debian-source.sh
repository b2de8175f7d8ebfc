# Sourced by the scripts that build libraries from Debian's source packages
# (scripts/build-windows.sh, scripts/build-libzip.sh).

# Source packages need deb-src entries: a copy of Debian's own list with
# the type changed.
zw_enable_deb_src() {
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        $sudo tee /etc/apt/sources.list.d/zelk-wormhole-deb-src.sources >/dev/null
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee /etc/apt/sources.list.d/zelk-wormhole-deb-src.list >/dev/null
    fi
    $sudo apt-get update -q
  fi
}

# The version of a Debian source package as apt would fetch it now.
zw_src_version() {
  apt-get source --print-uris "$1" 2>/dev/null | awk '$2 ~ /\.dsc$/ { v = $2; sub(/\.dsc$/, "", v); sub(/^[^_]*_/, "", v); print v; exit }'
}

# Every version of a source package that apt knows, newest first.
zw_src_versions() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -ruV
}

# Fetches a source package's files (PKG, or PKG=VERSION) into a fresh work
# folder and prints the folder. What is needed is checked by the caller: a
# mirror may lack one of the files apt asks for (a .dsc of a security
# update) and still serve the original tarball.
zw_fetch_source() {
  local pkg=$1 work=$2
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get source -q --download-only "$pkg" >/dev/null 2>&1) || true
  printf '%s\n' "$work"
}

# Fetches and unpacks a source package, Debian's patches applied, into
# WORK/src, trying each version apt knows, newest first, until one whose
# files the mirror has; prints the version taken.
zw_unpack_source() {
  local pkg=$1 work=$2 v
  for v in $(zw_src_versions "$pkg"); do
    zw_fetch_source "$pkg=$v" "$work" >/dev/null
    if (cd "$work" && ls ./*.dsc >/dev/null 2>&1 && dpkg-source -q -x ./*.dsc src >/dev/null 2>&1); then
      printf '%s\n' "$v"
      return 0
    fi
  done
  return 1
}
