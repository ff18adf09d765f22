#!/usr/bin/env bash
# Installs the Debian packages the builds, the tests and the runner need; does nothing when all
# of them are present. Uses sudo when not run as root.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config clang llvm libclang-rt-14-dev clang-format
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
  libcjson-dev libgtest-dev libgmock-dev libbenchmark-dev
  libmosquitto-dev mosquitto mosquitto-clients libcurl4-openssl-dev
  libmodbus-dev lrzsz dpkg-dev python3
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The target build compiles cJSON from the distribution's source package, so source entries
# are needed beside the binary ones. They are derived from the machine's own apt sources.
need_src=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  need_src=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ]; then
  exit 0
fi

if [ $need_src -eq 1 ]; then
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
    echo >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' >"$tmp.list" || true
    $SUDO cp "$tmp.list" /etc/apt/sources.list.d/gateway-src.list
  fi
  if [ -s "$tmp" ]; then $SUDO cp "$tmp" /etc/apt/sources.list.d/gateway-src.sources; fi
  rm -f "$tmp" "$tmp.list"
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
