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
for f in "$SIM" "$ELF" "$HOST/tests/image/bench_core_speed" "$HOST/tests/image/bench_store_cost"; do
  [ -e "$f" ] || { echo "bench: $f is missing: run make bench (it builds both builds)" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "bench: valgrind is missing (tools/install-deps.sh)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/gw-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

# Host instructions of one whole runner: callgrind's total for `gateway-sim --fast --duration S`.
instructions() {
  out="$WORK/cg.$$.$1.$(echo "$*" | tr -c 'a-z0-9' _)"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$SIM" --fast --duration "$@" \
    >"$out.log" 2>&1
  sed -n 's/^summary: *//p; s/^totals: *//p' "$out" | head -n 1
}

# Host instructions per wall-clock second of a paced run (the board's own work per wake, at 50
# wakes a second): two run lengths, so that the start-up cancels out.
per_wall_s() {
  short=$1 long=$2
  shift 2
  out="$WORK/cg.paced"
  valgrind --tool=callgrind --callgrind-out-file="$out.s" "$SIM" --duration "$short" "$@" \
    >"$out.s.log" 2>&1 &
  valgrind --tool=callgrind --callgrind-out-file="$out.l" "$SIM" --duration "$long" "$@" \
    >"$out.l.log" 2>&1
  wait
  awk -v a="$(sed -n 's/^totals: *//p' "$out.s")" -v b="$(sed -n 's/^totals: *//p' "$out.l")" \
    -v s="$short" -v l="$long" 'BEGIN { printf "%.0f", (b - a) / (l - s) }'
}

# Host instructions of one round of bench_store_cost's guest loop (case $1): two round counts,
# only the guest's runs counted.
store_round() {
  for n in 100000 200000; do
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$WORK/st.$1.$n" \
      "$HOST/tests/image/bench_store_cost" "$1" "$n" >/dev/null 2>&1 &
  done
  wait
  awk -v a="$(sed -n 's/^totals: *//p' "$WORK/st.$1.100000")" \
    -v b="$(sed -n 's/^totals: *//p' "$WORK/st.$1.200000")" 'BEGIN { printf "%.0f", (b - a) / 100000 }'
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

# CPU seconds (user and system) of a fast run: the runner with what it started (broker,
# subscriber), not the wall clock, which other work on the machine and the subscriber's
# wall-clock delivery at the end would stretch. (times reports this shell's children: it runs
# here, not in a command substitution of its own.)
cpu_of() {
  d=$1
  shift
  times >"$WORK/t0.$$"
  "$SIM" --fast --duration "$d" "$@" >/dev/null 2>&1
  times >"$WORK/t1.$$"
  cat "$WORK/t0.$$" "$WORK/t1.$$" | awk 'NR == 2 || NR == 4 {
      t = 0
      for (i = 1; i <= 2; ++i) { split($i, p, "m"); t += p[1] * 60 + p[2] }
      v[NR] = t
    }
    END { printf "%.3f", v[4] - v[2] }'
}

# Virtual seconds per CPU second of a fast run: two run lengths, so that the start-up and the
# end cancel out.
speed() {
  short=$1 long=$2
  shift 2
  a=$(cpu_of "$short" "$@")
  b=$(cpu_of "$long" "$@")
  awk -v a="$a" -v b="$b" -v s="$short" -v l="$long" \
    'BEGIN { if (b > a) printf "%.0f", (l - s) / (b - a); else printf "?" }'
}

echo "Running the board's benchmarks (about two minutes)..."
"$HOST/tests/image/bench_core_speed" >"$WORK/core"
# One row per form of the loop and mode: "form|mode|M instr/s|median percent|range|unicorn M
# instr/s|percent with an empty block hook" (the median and range over bench_core_speed's
# interleaved rounds).
awk '/^compute-bound/ { form = ($0 ~ /by table/) ? "by table" : "bit by bit" }
     /unicorn without hooks/ { peer = $4 }
     /empty block hook/ { hooked = $6 }
     /emulated core, (fast|precise)/ {
       range = $9; gsub(/[()]/, "", range)
       print form "|" $3 "|" $4 "|" $5 "|" range "|" peer "|" hooked
     }' "$WORK/core" >"$WORK/core.rows"
"$HOST/tests/image/bench_emulated" >"$WORK/emulated"
longest=$(sed -n 's/.*longest translated block: \([0-9]*\).*/\1/p' "$WORK/emulated")

# Idle: the example document's own inboundTime (the runner serves a shorter one by default).
IDLE="--interval 60000"
host_idle=$(per_ms 120 240 $IDLE)
# The same board between two acquisitions (they come at about 79 and 140 s): the tick path alone.
host_quiet=$(per_ms 82 132 $IDLE)
emu_idle=$(per_ms 60 120 $IDLE --elf "$ELF")
# What a guest store to SRAM costs unicorn itself: the loop with the store less the loop with a
# NOP in its place, bare and with the fast mode's hooks and regions.
store_plain=$(($(store_round plain) - $(store_round plain-nop)))
store_core=$(($(store_round core) - $(store_round core-nop)))
host_idle_x=$(speed 600 36000 $IDLE)
host_busy_x=$(speed 120 3600 --interval 1000)
emu_idle_x=$(speed 120 900 $IDLE --elf "$ELF")
emu_busy_x=$(speed 30 240 --interval 1000 --elf "$ELF")

# The real-time gateway: its share of a core beside a process that only sleeps 50 times a second
# (as often as a board that woke once per 20 ms slack), and its
# pacing account (bench_realtime, 40 s of virtual time on the wall clock).
# Beside it, the same gateway idle (the document's own interval): both at once, each measured
# apart.
rt_share="(bench_realtime is missing)" rt_floor="" rt_pace="" rt_idle=""
if [ -x "$HOST/tests/system/bench_realtime" ]; then
  "$HOST/tests/system/bench_realtime" 40 $IDLE >"$WORK/rt.idle" 2>&1 &
  "$HOST/tests/system/bench_realtime" 40 >"$WORK/rt" 2>&1 || true
  wait
  rt_share=$(awk '$1 == "gateway-sim" && $3 == "%" { print $2 " % of a core, " $6 " switches/s" }' "$WORK/rt")
  rt_idle=$(awk '$1 == "gateway-sim" && $3 == "%" { print $2 " % of a core, " $6 " switches/s" }' "$WORK/rt.idle")
  rt_floor=$(awk '$1 == "50" && $2 == "sleeps/s" { print $3 " % for a process that only sleeps 50 times a second" }' "$WORK/rt")
  rt_pace=$(sed -n 's/^ *pacing: //p' "$WORK/rt")
  rt_ratio=$(awk '$1 == "gateway-sim" && $3 == "%" { g = $2 } $1 == "50" && $2 == "sleeps/s" { f = $3 }
    END { if (f > 0) printf "%.1f", g / f; else printf "?" }' "$WORK/rt")
  [ -n "$rt_share" ] || rt_share="(bench_realtime failed: $(head -n 1 "$WORK/rt"))"
fi
# The paced board's own work, idle (no acquisition before 79 s): instructions per wall second.
rt_work=$(per_wall_s 25 40 $IDLE)

printf '\n%-46s %-34s %s\n' "figure" "measured" "beside (same run)"
printf '%-46s %-34s %s\n' "emulated core, compute-bound (CRC-32 loop)" "" ""
while IFS='|' read -r form mode mips pct range peer hooked; do
  beside="unicorn without hooks: $peer M instr/s"
  [ "$mode" = fast ] &&
    beside="$beside (goal >= 60 %); an empty block hook alone leaves it $hooked %"
  printf '%-46s %-34s %s\n' "  $form, $mode mode" "$mips M instr/s = $pct % ($range)" "$beside"
done <"$WORK/core.rows"
printf '%-46s %-34s %s\n' "  an interrupt late by at most (fast)" "$longest instructions" \
  "the gateway image's longest translated block"
printf '%-46s %-34s %s\n' "idle board, host core (inboundTime 60 s)" \
  "$host_idle host instr per virtual ms" "goal <= 100; $host_idle_x x real time (CPU)"
printf '%-46s %-34s %s\n' "  between two acquisitions (82 to 132 s)" \
  "$host_quiet host instr per virtual ms" "the tick path and the models at rest"
printf '%-46s %-34s %s\n' "idle board, emulated core" "$emu_idle host instr per virtual ms" \
  "goal <= 1,500; $emu_idle_x x real time (CPU)"
printf '%-46s %-34s %s\n' "  a guest store to SRAM (bare unicorn)" "$store_plain host instr" \
  "with the fast mode's hooks and regions: $store_core; the tick's handler makes 2"
printf '%-46s %-34s %s\n' "busy board (--interval 1000), host core" "$host_busy_x x real time (CPU)" \
  "idle: $host_idle_x x real time"
printf '%-46s %-34s %s\n' "busy board (--interval 1000), emulated core" "$emu_busy_x x real time (CPU)" \
  "idle: $emu_idle_x x real time"
printf '%-46s %-34s %s\n' "real-time gateway (./run): CPU share" "$rt_share" \
  "goal <= 0.1 %, the broker apart; $rt_floor"
printf '%-46s %-34s %s\n' "  beside the sleeper" "${rt_ratio:-?} x its share" \
  "a board woken once per 20 ms would cost at least the sleeper's"
printf '%-46s %-34s %s\n' "  idle (--interval 60000)" "${rt_idle:-?}" \
  "the board sleeps through each wait of the firmware in one"
printf '%-46s %-34s %s\n' "  its own work, idle (--interval 60000)" \
  "$rt_work host instr per wall second" ""
printf '%-46s %s\n' "real-time gateway: lag of the paced board" "$rt_pace"
echo "(host instructions: callgrind's count of the whole runner for two --fast --duration"
echo " lengths, the difference over the virtual time between them; times real time: virtual"
echo " seconds per CPU second of the runner and its children, from two lengths the same way)"

echo
echo "Other benchmarks:"
cat "$WORK/emulated"
for b in "$HOST"/tests/*/bench_*; do
  case "$(basename "$b")" in
    bench_core_speed | bench_realtime | bench_emulated | bench_store_cost) continue ;;
    bench_month)
      if [ "$MONTH" -eq 1 ]; then "$b"; else echo "bench_month: the 30-day run, with make bench MONTH=1"; fi
      continue
      ;;
  esac
  [ -x "$b" ] && "$b"
done
