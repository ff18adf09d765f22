#!/bin/sh
# Fetches a Debian source package into DIR without touching the machine's apt configuration:
# apt runs with a private source list, list and cache directories under DIR/apt, derived from
# the machine's own binary entries ("deb" becomes "deb-src"), and the folder is removed after.
# Usage: fetch-source.sh DIR PACKAGE[=VERSION]
set -eu
dir=$1
pkg=$2
mkdir -p "$dir"
priv="$dir/apt"
rm -rf "$priv"
mkdir -p "$priv/parts" "$priv/lists/partial" "$priv/cache/archives/partial" "$priv/etc"
: >"$priv/etc/sources.list"

# deb822 files first; a one-line entry whose URI one of them already names is left out, since
# apt refuses two entries of one repository that disagree on their options. A trailing slash
# does not make another repository.
uris=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  if grep -qi '^Enabled: *no' "$f"; then continue; fi
  sed -e 's/^Types:.*/Types: deb-src/' "$f" >"$priv/parts/$(basename "$f")"
  uris="$uris $(sed -n 's/^URIs: *//p' "$f" | tr '\n' ' ' | sed -e 's#/*\( \|$\)#\1#g')"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -E '^deb[[:space:]]' "$f" | while read -r _ rest; do
    # The URI is the first field that is not an [option] block.
    uri=$(printf '%s\n' "$rest" | sed -e 's/^\[[^]]*\][[:space:]]*//' | cut -d' ' -f1 | sed -e 's#/*$##')
    case " $uris " in *" $uri "*) continue ;; esac
    printf 'deb-src %s\n' "$rest" >>"$priv/etc/sources.list"
  done
done

set -- -o Dir::Etc::SourceList="$priv/etc/sources.list" -o Dir::Etc::SourceParts="$priv/parts" \
  -o Dir::State::Lists="$priv/lists" -o Dir::Cache="$priv/cache" -o Dir::State::status=/var/lib/dpkg/status \
  -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" -q
apt-get "$@" update >"$priv/update.log" 2>&1 || { cat "$priv/update.log" >&2; exit 1; }
(cd "$dir" && apt-get "$@" source "$pkg") || exit 1
rm -rf "$priv"
