#!/usr/bin/env python3
"""Where the chip image's flash and static RAM go, by contributor, from the linker's map file.

Usage: size-breakdown.py gateway.map
Every input section placed in the output sections .isr_vector, .text, .rodata, .data and .bss
(and the ARM unwind tables) is attributed to the firmware, the chip layer, cJSON, the C library
(libc, libm, libnosys), libgcc or the C++ runtime, from the object or archive it came from.
"""
import re
import sys
from collections import defaultdict

FLASH = {".isr_vector", ".text", ".rodata", ".ARM.extab", ".ARM.exidx", ".init_array",
         ".fini_array", ".preinit_array"}
RAM_INIT = {".data"}
RAM_ZERO = {".bss"}

# "  .text.name  0xADDR  0xSIZE  object" (the name may stand alone on the line before).
ENTRY = re.compile(r"^\s+(\.\S+)?\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
OUTPUT = re.compile(r"^(\.\S+)\s")


def contributor(obj):
    o = obj.replace("\\", "/")
    if "libgw_cjson" in o or "cJSON" in o:
        return "cJSON"
    if "libgcc" in o:
        return "libgcc"
    if re.search(r"libstdc\+\+|libsupc\+\+", o):
        return "C++ runtime"
    if re.search(r"lib(c|g|m|nosys)(_nano)?\.a|crt", o):
        return "C library"
    if "/firmware/" in o:
        return "firmware"
    # The chip layer and the target's own start-up and C library pieces (platform/).
    if "/gd32f10x/" in o or re.search(r"(^|/)platform/target/", o):
        return "chip layer"
    return "other"


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    flash = defaultdict(int)
    ram = defaultdict(int)
    out = None
    pending = None
    started = False
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("Linker script and memory map"):
                started = True
                continue
            if not started:
                continue
            m = OUTPUT.match(line)
            if m:
                out = m.group(1)
                continue
            if out is None:
                continue
            stripped = line.strip()
            if re.fullmatch(r"\.\S+", stripped):
                pending = stripped  # the input section's name on its own line
                continue
            m = ENTRY.match(line)
            if not m:
                pending = None
                continue
            size = int(m.group(3), 16)
            obj = m.group(4)
            if size == 0 or obj.startswith("0x") or "load address" in obj:
                pending = None
                continue
            who = contributor(obj)
            if out in FLASH:
                flash[who] += size
            elif out in RAM_INIT:
                flash[who] += size  # the initial values live in flash too
                ram[who] += size
            elif out in RAM_ZERO:
                ram[who] += size
            pending = None
    total_f = sum(flash.values())
    total_r = sum(ram.values())
    print("Flash and static RAM by contributor (bytes):")
    print(f"  {'':14s}{'flash':>8s}{'':4s}{'static RAM':>10s}")
    order = ["firmware", "chip layer", "cJSON", "C library", "libgcc", "C++ runtime", "other"]
    for who in order:
        if flash.get(who, 0) or ram.get(who, 0):
            pct = 100.0 * flash.get(who, 0) / total_f if total_f else 0.0
            print(f"  {who:14s}{flash.get(who, 0):8d} {pct:4.0f}%{ram.get(who, 0):10d}")
    print(f"  {'total':14s}{total_f:8d}{'':6s}{total_r:9d}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
