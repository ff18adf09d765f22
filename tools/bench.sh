#!/bin/sh
# make bench: one table of the board's speed figures from one run, each beside its peer or goal
# from the same run, then the other benchmarks' own lines. Instruction counts (callgrind) and
# ratios, so that the figures hold on another machine; wall-clock time only as a ratio.
#   tools/bench.sh [--month]     (--month adds the 30-day run of bench_month, over an hour)
# Needs both builds (make bench builds them) and valgrind.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOST="$ROOT/build/host"
SIM="$HOST/tools/gateway-sim/gateway-sim"
ELF="$ROOT/build/gd32/platform/target/gateway.elf"
MONTH=0
for a in "$@"; do
  case "$a" in
    --month) MONTH=1 ;;
    *) echo "usage: tools/bench.sh [--month]" >&2; exit 2 ;;
  esac
done
for f in "$SIM" "$ELF" "$HOST/tests/image/bench_core_speed"; do
  [ -e "$f" ] || { echo "bench: $f is missing: run make bench (it builds both builds)" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "bench: valgrind is missing (tools/install-deps.sh)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/gw-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

now() { date +%s.%N; }

# Host instructions of one whole runner: callgrind's total for `gateway-sim --fast --duration S`.
instructions() {
  out="$WORK/cg.$$.$1.$(echo "$*" | tr -c 'a-z0-9' _)"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$SIM" --fast --duration "$@" \
    >"$out.log" 2>&1
  sed -n 's/^summary: *//p; s/^totals: *//p' "$out" | head -n 1
}

# Host instructions per virtual millisecond: two run lengths, so that the start-up cancels out.
per_ms() {
  short=$1 long=$2
  shift 2
  instructions "$short" "$@" >"$WORK/short.$$" &
  instructions "$long" "$@" >"$WORK/long.$$" &
  wait
  awk -v a="$(cat "$WORK/short.$$")" -v b="$(cat "$WORK/long.$$")" -v s="$short" -v l="$long" \
    'BEGIN { printf "%.0f", (b - a) / ((l - s) * 1000) }'
}

# Wall seconds of a fast run.
wall() {
  d=$1
  shift
  t0=$(now)
  "$SIM" --fast --duration "$d" "$@" >/dev/null 2>&1
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}

# Virtual seconds per wall second of a fast run: two run lengths, the start-up and the end
# (broker, subscriber) cancel out.
speed() {
  short=$1 long=$2
  shift 2
  a=$(wall "$short" "$@")
  b=$(wall "$long" "$@")
  awk -v a="$a" -v b="$b" -v s="$short" -v l="$long" \
    'BEGIN { if (b > a) printf "%.0f", (l - s) / (b - a); else printf "?" }'
}

echo "Running the board's benchmarks (about two minutes)..."
"$HOST/tests/image/bench_core_speed" >"$WORK/core"
peer=$(sed -n 's/^ *unicorn without hooks *\([0-9]*\).*/\1/p' "$WORK/core")
fast=$(sed -n 's/^ *emulated core, fast *\([0-9]*\) *\([0-9.]*\) %.*/\1 \2/p' "$WORK/core")
precise=$(sed -n 's/^ *emulated core, precise *\([0-9]*\) *\([0-9.]*\) %.*/\1 \2/p' "$WORK/core")
"$HOST/tests/image/bench_emulated" >"$WORK/emulated"
longest=$(sed -n 's/.*longest translated block: \([0-9]*\).*/\1/p' "$WORK/emulated")

host_idle=$(per_ms 120 240)
emu_idle=$(per_ms 60 120 --elf "$ELF")
host_idle_x=$(speed 600 3600)
host_busy_x=$(speed 120 600 --interval 1000)
emu_idle_x=$(speed 120 600 --elf "$ELF")
emu_busy_x=$(speed 30 120 --interval 1000 --elf "$ELF")

realtime="(bench_realtime not built: the wait loop's benchmark gives this row)"
if [ -x "$HOST/tests/system/bench_realtime" ]; then
  "$HOST/tests/system/bench_realtime" 20 >"$WORK/rt" 2>&1 || true
  realtime=$(grep -E 'gateway-sim|pacing' "$WORK/rt" | tr -s ' ' | paste -sd ';' -)
fi

set -- $fast
fast_mips=$1 fast_pct=$2
set -- $precise
precise_mips=$1 precise_pct=$2

printf '\n%-46s %-34s %s\n' "figure" "measured" "beside (same run)"
printf '%-46s %-34s %s\n' "emulated core, compute-bound (CRC-32 loop)," "" ""
printf '%-46s %-34s %s\n' "  fast mode (the default)" "$fast_mips M instr/s = $fast_pct %" \
  "unicorn without hooks: $peer M instr/s (goal >= 60 %)"
printf '%-46s %-34s %s\n' "  precise mode (--precise, a debugger)" \
  "$precise_mips M instr/s = $precise_pct %" "unicorn without hooks: $peer M instr/s"
printf '%-46s %-34s %s\n' "  an interrupt late by at most (fast)" "$longest instructions" \
  "the gateway image's longest translated block"
printf '%-46s %-34s %s\n' "idle board, host core (inboundTime 60 s)" \
  "$host_idle host instr per virtual ms" "goal <= 100; $host_idle_x x real time"
printf '%-46s %-34s %s\n' "idle board, emulated core" "$emu_idle host instr per virtual ms" \
  "goal <= 1,500; $emu_idle_x x real time"
printf '%-46s %-34s %s\n' "busy board (--interval 1000), host core" "$host_busy_x x real time" \
  "idle: $host_idle_x x real time"
printf '%-46s %-34s %s\n' "busy board (--interval 1000), emulated core" "$emu_busy_x x real time" \
  "idle: $emu_idle_x x real time"
printf '%-46s %s\n' "real-time gateway (./run): CPU share, lag" "$realtime"
echo "(host instructions: callgrind's count of the whole runner for two --fast --duration"
echo " lengths, the difference over the virtual time between them)"

echo
echo "Other benchmarks:"
cat "$WORK/emulated"
for b in "$HOST"/tests/*/bench_*; do
  case "$(basename "$b")" in
    bench_core_speed | bench_realtime | bench_emulated) continue ;;
    bench_month)
      if [ "$MONTH" -eq 1 ]; then "$b"; else echo "bench_month: the 30-day run, with make bench MONTH=1"; fi
      continue
      ;;
  esac
  [ -x "$b" ] && "$b"
done
