#!/bin/sh
# Installs the Debian packages the builds, the tests and the runner need; does nothing when all
# of them are present. Runs apt-get as root, through sudo for a user who has it. The machine's
# apt configuration is never changed: the one source package the builds need is fetched later
# with a private configuration (tools/fetch-source.sh).
set -eu

PKGS="build-essential make cmake ninja-build pkg-config clang llvm libclang-rt-14-dev clang-format
gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
libcjson-dev libgtest-dev libgmock-dev libbenchmark-dev
libmosquitto-dev mosquitto mosquitto-clients libcurl4-openssl-dev
libmodbus-dev lrzsz dpkg-dev python3 libunicorn-dev libelf-dev gdb-multiarch ca-certificates
libcli11-dev libmicrohttpd-dev valgrind"

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

# One line for a user who cannot install: what is missing and how to install it.
cannot() {
  echo "$1 to install what is missing: run this again as root or as a user with sudo, or first run as root: apt-get install$missing" >&2
  exit 1
}

if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
elif ! command -v sudo >/dev/null 2>&1; then
  cannot "Not root and no sudo"
elif [ -t 0 ] || sudo -n true 2>/dev/null; then
  # With a terminal sudo may ask for the password; without one only password-less sudo works.
  SUDO="sudo"
else
  cannot "Not root, and no terminal for sudo to ask the password on,"
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
