#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the project need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev
  libsodium-dev libssl-dev nlohmann-json3-dev
  zlib1g-dev libzip-dev
  libgtest-dev googletest
  iproute2 iptables util-linux python3 nodejs
  clang-format mold
  # The naming check of the test command (scripts/check-names.sh), and its
  # fuzz step (clang 19, libFuzzer and the sanitizer runtimes), installed
  # here because that step runs beside others (scripts/test.sh).
  clang-tidy-19 clang-19 libclang-rt-19-dev
  # Only for the tests: standard zip readers that must read what the
  # sidecar sends (the tests skip, saying so, where one is missing).
  unzip libarchive-tools 7zip
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
