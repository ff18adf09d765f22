#!/bin/sh
# check-format.sh GIT CLANG-FORMAT: runs in the source tree; exit 77 (skipped) when the check
# cannot be made here, with the reason.
git=$1
clang_format=$2
skip() {
  echo "format check skipped: $1"
  exit 77
}
case "$git" in "" | *-NOTFOUND) skip "it needs git, which is not installed" ;; esac
case "$clang_format" in "" | *-NOTFOUND) skip "it needs clang-format, which is not installed" ;; esac
top=$("$git" rev-parse --show-toplevel 2>/dev/null) || skip "it needs a git clone of the project"
[ "$(cd "$top" && pwd -P)" = "$(pwd -P)" ] || skip "the project is not a git clone of its own (inside $top)"
"$git" ls-files -z '*.cpp' '*.h' | xargs -0 "$clang_format" --dry-run --Werror
