#!/usr/bin/env python3
"""Worst-case stack of the chip image, from its own machine code.

Reads the linked ELF's disassembly (so the C library, libgcc and whatever the optimiser inlined
are counted as they are), takes each function's frame from the stack adjustments in its body
(every push and sp decrement is added: an upper bound for functions with several exit paths),
builds the call graph from direct calls and tail branches, and lets an indirect call reach every
function whose address the image holds somewhere (literal pools, tables), the vector table
aside. Recursion is reported and cut: a cycle is walked once, and the cost of one more turn is
given so that a nesting limit can be applied (cJSON's).

Interrupt nesting follows the pre-emption priorities the firmware sets (usart.cpp, systick.cpp,
key.cpp): a handler can only be interrupted by one of a strictly higher group priority, and each
exception entry pushes 8 words plus up to 4 bytes of alignment.

Usage: stack-usage.py OBJDUMP ELF [--limit BYTES] [--cjson-levels N] [--cjson-limit BYTES]
Prints the deepest chain from main and from each handler and the total; exits non-zero when the
total exceeds --limit, or the total with cJSON's recursion at N nesting levels exceeds
--cjson-limit. A document nested N levels deep takes N + 1 turns of cJSON's parse_value (the
innermost value is parsed before its nesting is refused), so N turns are added to the one the
total already holds.
"""
import argparse
import re
import subprocess
import sys
from collections import defaultdict

# Pre-emption priority of each handler the firmware enables (2 bits of pre-emption priority,
# NVIC_PRIGROUP_PRE2_SUB2). Lower is more urgent. Handlers at the same level cannot nest.
IRQ_PREEMPT = {
    "SysTick_Handler": 0,
    "USART0_IRQHandler": 0,
    "USART1_IRQHandler": 1,
    "USART2_IRQHandler": 2,
    "DMA0_Channel4_IRQHandler": 2,
    "EXTI1_IRQHandler": 2,
}
EXCEPTION_FRAME = 32 + 4

# Where each indirect call of the image can go (caller name pattern -> targets). An indirect
# call in a function not listed here may reach any function whose address the image holds.
INDIRECT = [
    (r"dlt645_receive_msg|dlt645_send_msg", ["dlt645_hw_write", "dlt645_hw_read"]),  # port
    (r"walk_array", ["addSensorListParams", "addCommandListParams"]),  # per-object parser
    (r"_GLOBAL__N_1.*start", ["main", "SystemInit"]),  # reset entry
    (r"^(cJSON_|parse_|cJSON_New_Item|print_|ensure)", ["malloc", "free", "realloc"]),  # hooks
    (r"^(__sflush_r|__sfvwrite_r)$", ["__swrite", "__sseek", "__sread", "__sclose"]),  # FILE ops
    (r"^_fwalk(_reent)?$", ["_fflush_r", "__fp_lock", "__fp_unlock"]),
    (r"^(_printf_common|_printf_i|_printf_float)$", ["__sfputs_r", "__ssputs_r"]),  # output
    (r"^(__sigtramp|__sigtramp_r|_raise_r|raise)$", []),  # no signal handler is installed
]  # r0-r3, r12, lr, pc, xPSR and the 8-byte alignment word

FUNC_RE = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
INSN_RE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
REGLIST_RE = re.compile(r"\{([^}]*)\}")
IMM_RE = re.compile(r"#(\d+)")
TARGET_RE = re.compile(r"^([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>")


def reg_count(operands):
    m = REGLIST_RE.search(operands)
    if not m:
        return 0
    n = 0
    for part in m.group(1).split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            n += int(b.strip()[1:]) - int(a.strip()[1:]) + 1
        elif part:
            n += 1
    return n


def name_of(f, funcs):
    return f.get("name", "")


def parse(objdump, elf):
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], check=True,
                          capture_output=True, text=True).stdout
    funcs = {}  # name -> dict(addr, frame, calls:set, indirect:bool, dynamic:bool)
    cur = None
    for line in text.splitlines():
        m = FUNC_RE.match(line)
        if m:
            cur = {"addr": int(m.group(1), 16), "frame": 0, "calls": set(), "indirect": False,
                   "dynamic": False, "name": m.group(2)}
            funcs[m.group(2)] = cur
            continue
        if cur is None:
            continue
        m = INSN_RE.match(line)
        if not m:
            continue
        op, args = m.group(2), m.group(3).split(";")[0].strip()
        base = op.split(".")[0]
        if base == "push" or (base == "stmdb" and args.startswith("sp!")):
            cur["frame"] += 4 * reg_count(args)
        elif base == "sub" and re.match(r"sp,\s*(sp,\s*)?#", args):
            cur["frame"] += int(IMM_RE.search(args).group(1))
        elif base in ("sub", "mov") and re.match(r"sp,", args):
            cur["dynamic"] = True  # sp set from a register: a frame we cannot bound here
        elif base in ("bl", "b", "b.w") or op in ("b.n", "b.w", "bl"):
            t = TARGET_RE.match(args)
            # A branch to a function's own start is a loop (the fault handlers' "b ."), not
            # recursion; a call to it is.
            if t and t.group(3) is None and (t.group(2) != name_of(cur, funcs) or base == "bl"):
                cur["calls"].add(t.group(2))
        elif base == "blx" or (base == "bx" and args != "lr"):
            cur["indirect"] = True
    return funcs


def address_taken(objdump_path, elf, funcs):
    """Functions whose (Thumb) address appears as a word anywhere in the image but the vectors."""
    starts = {f["addr"]: name for name, f in funcs.items()}
    out = subprocess.run([objdump_path, "-s", elf], check=True, capture_output=True,
                         text=True).stdout
    taken = set()
    section = ""
    for line in out.splitlines():
        if line.startswith("Contents of section "):
            section = line.split()[3].rstrip(":")
            continue
        if section == ".isr_vector":
            continue
        parts = line.split()
        if len(parts) < 2 or not re.fullmatch(r"[0-9a-f]+", parts[0]):
            continue
        addr = int(parts[0], 16)
        data = bytes.fromhex("".join(p for p in parts[1:5] if re.fullmatch(r"[0-9a-f]{1,8}", p)))
        for i in range(0, len(data) - 3, 4):
            if (addr + i) % 4:
                continue
            v = int.from_bytes(data[i:i + 4], "little")
            if v & 1 and (v & ~1) in starts:
                taken.add(starts[v & ~1])
    return taken


def demangled_base(name):
    """The plain name of a C++ symbol (_Z12mmodbus_initv -> mmodbus_init), else the name."""
    m = re.match(r"_ZL?(\d+)", name)
    if m:
        n = int(m.group(1))
        start = m.end()
        return name[start:start + n]
    return name.split(".")[0]


unresolved = set()


def analyse(funcs, taken, handlers):
    graph = {}
    for name, f in funcs.items():
        edges = {c for c in f["calls"] if c in funcs and c != name or c == name}
        if f["indirect"]:
            plain = demangled_base(name)
            for pattern, targets in INDIRECT:
                if re.search(pattern, name) or re.search(pattern, plain):
                    edges |= {n for n in funcs if demangled_base(n) in targets}
                    break
            else:
                unresolved.add(name)
                edges |= {t for t in taken if t not in handlers}
        graph[name] = edges

    # Strongly connected components (Tarjan, iterative) to find recursion.
    index, low, onstack, stack, comp = {}, {}, set(), [], {}
    counter = [0]
    sccs = []
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        onstack.add(root)
        while work:
            v, it = work[-1]
            nxt = next(it, None)
            if nxt is not None:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    onstack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                elif nxt in onstack:
                    low[v] = min(low[v], index[nxt])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                members = []
                while True:
                    w = stack.pop()
                    onstack.discard(w)
                    members.append(w)
                    if w == v:
                        break
                sid = len(sccs)
                sccs.append(members)
                for w in members:
                    comp[w] = sid

    recursive = [s for s in sccs if len(s) > 1 or s[0] in graph[s[0]]]

    # Deepest path in the condensed graph: a component's cost is the deepest simple path
    # through it (members are few, so a small search suffices).
    memo = {}

    def depth(v, seen=()):
        if v in memo and not seen:
            return memo[v]
        best = (funcs[v]["frame"], [v])
        for w in graph[v]:
            if w in seen or w == v:
                continue
            inner = seen + (v,) if comp[w] == comp[v] else ()
            d, chain = depth(w, inner)
            if d + funcs[v]["frame"] > best[0]:
                best = (d + funcs[v]["frame"], [v] + chain)
        if not seen:
            memo[v] = best
        return best

    sys.setrecursionlimit(100000)
    return depth, recursive


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("objdump")
    ap.add_argument("elf")
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--cjson-levels", type=int, default=64)
    ap.add_argument("--cjson-limit", type=int, default=0)
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()

    funcs = parse(a.objdump, a.elf)
    taken = address_taken(a.objdump, a.elf, funcs)
    handlers = set(IRQ_PREEMPT) | {n for n in funcs if n.endswith("_Handler")}
    depth, recursive = analyse(funcs, taken, handlers)

    dynamic = sorted(n for n, f in funcs.items() if f["dynamic"])

    def show(root):
        if root not in funcs:
            return 0, []
        d, chain = depth(root)
        return d, chain

    main_d, main_chain = show("Reset_Handler")
    # Each level of pre-emption adds the deepest handler of that level.
    levels = sorted(set(IRQ_PREEMPT.values()), reverse=True)
    per_level = {}
    for lvl in levels:
        best = (0, [], "")
        for h, p in IRQ_PREEMPT.items():
            if p == lvl:
                d, chain = show(h)
                if d > best[0]:
                    best = (d, chain, h)
        per_level[lvl] = best
    nested = sum(per_level[l][0] + EXCEPTION_FRAME for l in levels)
    total = main_d + nested

    cjson_turn = 0
    for s in recursive:
        if any(m.startswith("parse_") or "cJSON" in m for m in s):
            cyc = sorted(s)
            cjson_turn = max(cjson_turn, sum(funcs[m]["frame"] for m in cyc))
    with_cjson = total + cjson_turn * a.cjson_levels

    print("Worst-case stack (bytes, from the image's code):")
    print(f"  thread mode        {main_d:6d}  " + " > ".join(map(demangled_base, main_chain)))
    for lvl in levels:
        d, chain, h = per_level[lvl]
        print(f"  + priority {lvl} irq   {d + EXCEPTION_FRAME:6d}  (frame {EXCEPTION_FRAME}) " +
              " > ".join(map(demangled_base, chain)))
    print(f"  total              {total:6d}  (recursion walked once)")
    if cjson_turn:
        print(f"  with cJSON at {a.cjson_levels} levels {with_cjson:6d}  "
              f"({cjson_turn} bytes per level)")
    for s in recursive:
        print("  recursion: " + " <-> ".join(sorted(map(demangled_base, s))))
    if unresolved:
        print("  indirect calls taken to reach any address-taken function: " +
              ", ".join(sorted(unresolved)))
    if dynamic:
        print("  frames set at run time (not bounded here): " + ", ".join(dynamic))
    if a.verbose:
        for n in sorted(taken):
            print("  address taken: " + n)
    failed = False
    if a.limit and total > a.limit:
        print(f"stack bound {total} exceeds {a.limit}", file=sys.stderr)
        failed = True
    if a.cjson_limit and with_cjson > a.cjson_limit:
        print(f"stack bound with cJSON at {a.cjson_levels} levels {with_cjson} exceeds "
              f"{a.cjson_limit}", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
