#!/bin/sh
# Installs the Debian packages the builds, the tests and the runner need; does nothing when all
# of them are present. Runs apt-get as root, through sudo for a user who has it. The machine's
# apt configuration is never changed: the one source package the builds need is fetched later
# with a private configuration (tools/fetch-source.sh).
#
# Quiet: one line per step, apt's output in build/logs/apt-*.log (named when a step fails);
# VERBOSE=1 shows it as it comes. When another program holds apt's or dpkg's lock (a fresh
# cloud machine's first-boot unattended upgrades often do), each step waits for it, saying so,
# for at most LOCK_WAIT seconds (default 600), and then goes on.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
logs="$here/../build/logs"
LOCK_WAIT=${LOCK_WAIT:-600}

PKGS="build-essential make cmake ninja-build pkg-config clang llvm libclang-rt-14-dev clang-format
gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
libcjson-dev libgtest-dev libgmock-dev libbenchmark-dev
libmosquitto-dev mosquitto mosquitto-clients libcurl4-openssl-dev
libmodbus-dev lrzsz dpkg-dev python3 libunicorn-dev libelf-dev gdb-multiarch ca-certificates
libcli11-dev libmicrohttpd-dev valgrind chromium"

# Node and npm for the page's tests and its plot library: a machine that has a node with its own
# npm (as the nodejs packages of some distributions' channels have) keeps it; bare Debian gets
# its nodejs and npm packages (bookworm: Node 18).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PKGS="$PKGS nodejs npm"
fi

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

# The npm packages, into the build tree (never into the system): the plot library the build
# copies beside the page, and playwright-core, which drives Debian's chromium in the page's
# tests. playwright-core is pinned to a 1.61 release, whose engines accept Node 18; its own
# browser downloads are never used.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
NODE_DIR="$ROOT/build/node"
npm_packages() {
  if [ -f "$NODE_DIR/node_modules/uplot/dist/uPlot.iife.min.js" ] &&
     [ -f "$NODE_DIR/node_modules/playwright-core/package.json" ]; then
    return 0
  fi
  mkdir -p "$NODE_DIR"
  [ -f "$NODE_DIR/package.json" ] || echo '{"private":true}' > "$NODE_DIR/package.json"
  sh "$here/step.sh" "installing the page's npm packages into build/node" "$logs/npm-install.log" \
    env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$NODE_DIR" --no-audit --no-fund \
    --save-exact uplot@1.6.32 playwright-core@1.61.1
}

if [ -z "$missing" ]; then
  npm_packages
  exit 0
fi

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

if [ "$SUDO" = sudo ] && [ -t 0 ]; then
  # Any password prompt comes now, before the steps' lines.
  sudo -v
fi
count=$(echo $missing | wc -w)
export DEBIAN_FRONTEND=noninteractive
export STEP_RETRY_FOR="$LOCK_WAIT"
export STEP_RETRY_ON='Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock (directory|the administration directory)'
export STEP_RETRY_SAY="  another program holds apt's lock (often the first boot's unattended upgrades): waiting for it, at most $LOCK_WAIT s"
sh "$here/step.sh" "reading the package lists" "$logs/apt-update.log" $SUDO apt-get update -q
# shellcheck disable=SC2086
sh "$here/step.sh" "installing $count packages" "$logs/apt-install.log" \
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
npm_packages
