#!/bin/sh
# One step of ./run, ./test or make (install, build, tests) as one line on the terminal, with its
# whole output in a log file:
#   sh tools/step.sh "building the host image" LOG COMMAND [ARGS...]
# On a terminal the line shows the step's progress while it runs (ninja's [n/N], ctest's n/N,
# apt's packages set up) and ends with "done" and the time it took; when the step fails it says
# so, names the log and shows the log's last lines. VERBOSE=1 shows the whole output instead,
# as it comes (and keeps it in the log as well). The step's status is the command's.
#
# A step that fails on a lock another program holds may be tried again: STEP_RETRY_ON (an
# extended regular expression for the failure's last lines), STEP_RETRY_FOR (seconds at most)
# and STEP_RETRY_SAY (the line that says so, once) set it up. STEP_QUIET=1 prints nothing but a
# failure; STEP_TAIL=0 leaves the log's end out of a failure's lines.
set -u
what=$1
log=$2
shift 2
mkdir -p "$(dirname "$log")"
: >"$log"
start=$(date +%s)

# The latest progress mark in the log: ninja's "[12/345]", ctest's "12/553 Test", apt's count of
# packages set up.
progress() {
  mark=$(grep -aoE '^\[[0-9]+/[0-9]+\]|^ *[0-9]+/[0-9]+ Test' "$log" 2>/dev/null | tail -n 1 |
    tr -d '[] ' | sed 's/Test$//')
  if [ -z "$mark" ]; then
    n=$(grep -ac '^Setting up ' "$log" 2>/dev/null)
    [ "${n:-0}" -gt 0 ] && mark="$n set up"
  fi
  printf '%s' "$mark"
}

run() {
  if [ "${STEP_QUIET:-0}" != 0 ]; then
    "$@" >>"$log" 2>&1
  elif [ "${VERBOSE:-0}" != 0 ]; then
    echo "== $what (log: $log)" >&2
    # The command's status through the pipe: a file, since plain sh has no pipefail.
    { "$@" 2>&1; echo $? >"$log.status"; } | tee -a "$log" >&2
    return "$(cat "$log.status"; rm -f "$log.status")"
  elif [ -t 2 ]; then
    run_showing_progress "$@"
  else
    "$@" >>"$log" 2>&1
  fi
}

run_showing_progress() {
  "$@" >>"$log" 2>&1 &
  pid=$!
  trap 'kill "$pid" 2>/dev/null; exit 130' INT TERM
  while kill -0 "$pid" 2>/dev/null; do
    printf '\r\033[K%s ... %s (%ss)' "$what" "$(progress)" "$(($(date +%s) - start))" >&2
    sleep 1
  done
  wait "$pid"
  status=$?
  trap - INT TERM
  printf '\r\033[K' >&2
  return "$status"
}

told=""
while :; do
  run "$@"
  status=$?
  [ "$status" -ne 0 ] && [ -n "${STEP_RETRY_ON:-}" ] || break
  tail -n 5 "$log" | grep -qE "$STEP_RETRY_ON" || break
  [ $(($(date +%s) - start)) -lt "${STEP_RETRY_FOR:-0}" ] || break
  if [ -z "$told" ]; then
    echo "${STEP_RETRY_SAY:-$what: waiting}" >&2
    told=1
  fi
  sleep 5
done

took=$(($(date +%s) - start))
if [ "$status" -eq 0 ]; then
  [ "${STEP_QUIET:-0}" != 0 ] || echo "$what ... done (${took} s)" >&2
else
  echo "$what ... FAILED (status $status after ${took} s); the whole output is in $log" >&2
  if [ "${STEP_TAIL:-1}" != 0 ]; then
    echo "its end:" >&2
    tail -n 25 "$log" | sed 's/^/    /' >&2
  fi
fi
exit "$status"
