#!/bin/sh
# The newcomer's first minutes, checked on a minimal Debian bookworm: a debootstrap chroot
# (--variant=minbase) with nothing but the base system, the project copied in (no git clone),
# and then, in this order:
#   1. a user without root and without sudo: ./test and ./run stop at once with one line;
#   2. root, while another program holds apt's package-list lock and dpkg's lock for a while
#      (as a first boot's unattended upgrades do): ./test says that it waits, then installs and
#      passes, quietly (one line per step, the skipped format check's reason on the terminal);
#      ./run --help prints the options and nothing else; ./run on the built checkout shows its
#      first telemetry within 30 s (the time is printed); ./run --fast --duration 200
#      --interval 5000 shows telemetry; a second install is a no-op;
#   3. a user with sudo, after make and lrzsz were removed again: ./test installs them through
#      sudo and passes;
#   4. a user with sudo installed but not allowed to use it, without a terminal: one line.
# The machine's /etc/apt and the chroot's own /etc/apt are the same, byte for byte, before and
# after. The mirror is the one the machine's apt sources name; the chroot gets the machine's
# deb822 source files too, beside the one-line list debootstrap writes.
#
# Usage (as root, with debootstrap installed): tools/fresh-debian-check.sh [WORKDIR]
# WORKDIR (default /var/tmp/gw-fresh-debian) holds the chroot, debootstrap's package cache and
# the logs (WORKDIR/log/*.log); the chroot is made anew on every run.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/gw-fresh-debian}
root=$work/root
logs=$work/log
suite=bookworm

say() { printf '[fresh-debian] %s\n' "$*"; }
fail() {
  say "FAILED: $*"
  exit 1
}

[ "$(id -u)" -eq 0 ] || {
  echo "fresh-debian-check.sh makes a chroot and must run as root" >&2
  exit 2
}
command -v debootstrap >/dev/null 2>&1 || {
  echo "fresh-debian-check.sh needs debootstrap (apt-get install debootstrap)" >&2
  exit 2
}

# The first URI of a deb822 stanza for the suite, else of a one-line "deb" entry.
mirror() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '
      BEGIN { RS = ""; FS = "\n" }
      {
        uri = ""; ok = 0; types = 0; off = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { split(substr($i, 6), u, " "); uri = u[1] }
          if ($i ~ /^Suites:/) { n = split(substr($i, 8), t, " "); for (j = 1; j <= n; j++) if (t[j] == s) ok = 1 }
          if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) types = 1
          if ($i ~ /^Enabled:[ \t]*no/) off = 1
        }
        if (ok && types && !off && uri != "") { print uri; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/\[[^]]*\]//' "$f" | awk -v s="$suite" '$1 == "deb" && $3 == s { print $2; exit }'
  done
}
uri=$(mirror | head -n 1)
[ -n "$uri" ] || fail "no $suite entry in the machine's apt sources"

# Every path, its type, mode and owner, and every file's contents.
apt_state() {
  (cd "$1" && find . -printf '%y %m %U:%G %p -> %l\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum) | sha256sum | cut -d' ' -f1
}
host_apt_before=$(apt_state /etc/apt)

cleanup() {
  rc=$?
  for m in dev sys proc; do
    if mountpoint -q "$root/$m" 2>/dev/null; then umount -R "$root/$m" || umount -lR "$root/$m" || true; fi
  done
  host_apt_after=$(apt_state /etc/apt)
  if [ "$host_apt_before" = "$host_apt_after" ]; then
    say "machine's /etc/apt unchanged (sha256 of paths, modes and contents $host_apt_after)"
  else
    say "FAILED: the machine's /etc/apt changed ($host_apt_before -> $host_apt_after)"
    rc=1
  fi
  [ "$rc" -eq 0 ] && say "PASSED" || say "logs in $logs"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for m in dev sys proc; do
  if mountpoint -q "$root/$m" 2>/dev/null; then umount -R "$root/$m"; fi
done
rm -rf "$root" "$logs"
mkdir -p "$root" "$logs" "$work/cache"

say "debootstrap --variant=minbase $suite from $uri"
debootstrap --variant=minbase --cache-dir="$work/cache" "$suite" "$root" "$uri" \
  >"$logs/debootstrap.log" 2>&1 || {
  tail -n 20 "$logs/debootstrap.log"
  fail "debootstrap"
}
# Also the machine's deb822 entries beside debootstrap's one-line list: both forms naming one
# repository, as on many installed systems.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$root/etc/apt/sources.list.d/"
done
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
chroot_apt_before=$(apt_state "$root/etc/apt")

PATHS=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# This machine may reach the registries through a proxy that signs with an authority of its own,
# which the machine trusts in its bundle and a fresh Debian does not. npm in the chroot gets the
# machine's bundle beside its own through the environment; nothing in the chroot's /etc changes.
extra_ca=""
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  cp /etc/ssl/certs/ca-certificates.crt "$root/opt/machine-ca.pem"
  extra_ca="NODE_EXTRA_CA_CERTS=/opt/machine-ca.pem"
fi
# as USER COMMAND: runs COMMAND in the chroot as USER (root or a user made below), in the
# user's copy of the project, with a clean environment and no standard input.
as() {
  u=$1
  shift
  if [ "$u" = root ]; then h=/root; else h=/home/$u; fi
  chroot --userspec="$u:$u" "$root" env -i HOME="$h" USER="$u" LOGNAME="$u" PATH="$PATHS" \
    LANG=C.UTF-8 $extra_ca sh -c "cd ~/gateway && $*" </dev/null
}

# The project as files, the way a newcomer gets it from an archive: what git tracks plus what
# is new and not ignored, no build tree, no git metadata.
copy_project() {
  dest=$root$1
  mkdir -p "$dest"
  if command -v git >/dev/null 2>&1 && git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z -co --exclude-standard | xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
      tar --null -T - -cf -) | tar -xf - -C "$dest"
  else
    (cd "$src" && tar --exclude=./build --exclude=./.git -cf - .) | tar -xf - -C "$dest"
  fi
  chroot "$root" chown -R "$2:$2" "$1"
}

for u in guest dev; do chroot "$root" useradd -m -s /bin/sh "$u"; done
copy_project /root/gateway root
copy_project /home/guest/gateway guest
copy_project /home/dev/gateway dev

# The one line a user without a way to install gets: exactly one line on standard error, the
# command's failure, and nothing installed.
check_one_line() {
  name=$1
  shift
  status_before=$(sha256sum "$root/var/lib/dpkg/status")
  if as guest "$@" >"$logs/$name.out" 2>"$logs/$name.err"; then fail "$name: succeeded without a way to install"; fi
  [ "$(wc -l <"$logs/$name.err")" -eq 1 ] || {
    cat "$logs/$name.err"
    fail "$name: not one line on standard error"
  }
  [ ! -s "$logs/$name.out" ] || {
    cat "$logs/$name.out"
    fail "$name: printed more than the one line"
  }
  [ "$status_before" = "$(sha256sum "$root/var/lib/dpkg/status")" ] || fail "$name: installed something"
  say "$name: $(cat "$logs/$name.err")"
}

say "1. user without root or sudo on the bare system"
check_one_line guest-test ./test
check_one_line guest-run ./run

# Holds apt's package-list lock and dpkg's locks in the chroot for SECONDS, as apt does (POSIX
# record locks), from a process outside it.
hold_apt_locks() {
  python3 - "$root" "$1" <<'PY' &
import fcntl, os, sys, time
root, seconds = sys.argv[1], float(sys.argv[2])
held = []
for path in ("var/lib/apt/lists/lock", "var/lib/dpkg/lock-frontend", "var/lib/dpkg/lock"):
    fd = os.open(os.path.join(root, path), os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    held.append(fd)
time.sleep(seconds)
PY
  holder=$!
  sleep 1
}

say "2. root: ./test, apt's locks held for the first 40 s"
command -v python3 >/dev/null 2>&1 || fail "this check needs python3 on the machine (to hold apt's locks)"
hold_apt_locks 40
start=$(date +%s)
as root ./test >"$logs/root-test.log" 2>&1 || {
  tail -n 40 "$logs/root-test.log"
  fail "./test as root"
}
wait "$holder" || true
say "  ./test took $(($(date +%s) - start)) s, $(wc -l <"$logs/root-test.log") lines on the terminal"
grep -q "holds apt's lock.*waiting for it, at most" "$logs/root-test.log" ||
  fail "./test did not say that it waits for apt's lock"
grep -q '^installing [0-9]* packages \.\.\. done' "$logs/root-test.log" ||
  fail "./test did not say in one line that it installed"
grep -q '^building the chip image \.\.\. done' "$logs/root-test.log" ||
  fail "./test did not say in one line that it built the chip image"
! grep -q '^Setting up \|^-- Configuring\|^\[[0-9]*/[0-9]*\] ' "$logs/root-test.log" ||
  fail "./test showed apt's or the build's own lines"
[ "$(wc -l <"$logs/root-test.log")" -le 60 ] || fail "./test printed more than 60 lines"
grep -E 'tests passed|tests failed' "$logs/root-test.log" | tail -n 1 | sed 's/^/[fresh-debian]   /'
grep -q 'format.clang_format: format check skipped: ' "$logs/root-test.log" ||
  fail "the format check's reason for being skipped is not on the terminal"

say "2. root: ./run --help"
as root ./run --help >"$logs/root-help.out" 2>"$logs/root-help.err" || fail "./run --help"
[ ! -s "$logs/root-help.err" ] || {
  cat "$logs/root-help.err"
  fail "./run --help printed more than the options"
}
grep -q '^Usage: gateway-sim \[OPTIONS\]' "$logs/root-help.out" || fail "./run --help: no usage line"

say "2. root: the first telemetry of ./run on the built checkout"
start=$(date +%s)
# exec all the way down: the process started here becomes the runner, which ends its peers.
as root exec ./run >"$logs/root-first.log" 2>&1 &
runner=$!
first=""
while [ $(($(date +%s) - start)) -lt 120 ] && kill -0 "$runner" 2>/dev/null; do
  if grep -q '^\[telemetry ' "$logs/root-first.log"; then
    first=$(($(date +%s) - start))
    break
  fi
  sleep 0.2
done
kill "$runner" 2>/dev/null || true
wait "$runner" 2>/dev/null || true
[ -n "$first" ] || {
  tail -n 20 "$logs/root-first.log"
  fail "./run showed no telemetry within 120 s"
}
say "  first telemetry ${first} s after ./run started"
[ "$first" -le 30 ] || fail "the first telemetry came later than 30 s"

say "2. root: ./run --fast --duration 200 --interval 5000"
as root ./run --fast --duration 200 --interval 5000 >"$logs/root-run.log" 2>&1 || {
  tail -n 40 "$logs/root-run.log"
  fail "./run as root"
}
n=$(grep -c '^\[telemetry ' "$logs/root-run.log" || true)
[ "$n" -gt 0 ] || {
  tail -n 40 "$logs/root-run.log"
  fail "./run showed no telemetry"
}
say "  $n telemetry messages, the first: $(grep -m 1 '^\[telemetry ' "$logs/root-run.log" | cut -c 1-120)..."

say "2. root: a second install is a no-op"
status_before=$(sha256sum "$root/var/lib/dpkg/status")
as root sh tools/install-deps.sh >"$logs/root-deps-again.log" 2>&1 || fail "second install-deps.sh"
[ ! -s "$logs/root-deps-again.log" ] || {
  cat "$logs/root-deps-again.log"
  fail "second install-deps.sh did something"
}
[ "$status_before" = "$(sha256sum "$root/var/lib/dpkg/status")" ] || fail "second install-deps.sh changed the package set"

[ "$chroot_apt_before" = "$(apt_state "$root/etc/apt")" ] || fail "./test changed the chroot's /etc/apt"

say "3. user with sudo, make and lrzsz removed again: ./test"
chroot "$root" env -i PATH="$PATHS" DEBIAN_FRONTEND=noninteractive apt-get install -y -q sudo \
  >"$logs/sudo-install.log" 2>&1 || fail "installing sudo"
echo 'dev ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/dev"
chmod 0440 "$root/etc/sudoers.d/dev"
chroot "$root" env -i PATH="$PATHS" DEBIAN_FRONTEND=noninteractive apt-get remove -y -q make lrzsz \
  >"$logs/remove.log" 2>&1 || fail "removing make and lrzsz"
as dev ./test >"$logs/dev-test.log" 2>&1 || {
  tail -n 40 "$logs/dev-test.log"
  fail "./test as a user with sudo"
}
grep -q '^installing [0-9]* packages \.\.\. done' "$logs/dev-test.log" ||
  fail "./test as a user with sudo did not install make"
grep -E 'tests passed|tests failed' "$logs/dev-test.log" | tail -n 1 | sed 's/^/[fresh-debian]   /'

say "4. user with sudo installed but not allowed, no terminal"
chroot "$root" env -i PATH="$PATHS" DEBIAN_FRONTEND=noninteractive apt-get remove -y -q lrzsz \
  >>"$logs/remove.log" 2>&1 || fail "removing lrzsz"
check_one_line guest-sudo-refused ./test

[ "$chroot_apt_before" = "$(apt_state "$root/etc/apt")" ] || fail "the chroot's /etc/apt changed"
say "the chroot's own /etc/apt unchanged"
