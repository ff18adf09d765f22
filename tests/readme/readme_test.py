#!/usr/bin/env python3
"""Runs the command blocks of README.md and checks that each does what the text says.

    readme_test.py SOURCE_DIR BUILD_DIR

A command block is a block indented by four spaces. Every block is run unless the line of
markers just before it (blank lines between allowed) says otherwise. A marker line is an HTML
comment, invisible on the rendered page:

    <!-- readme-test: skip: REASON -->     not run here; reported as skipped with REASON
    <!-- readme-test: output -->           sample output of the runner: every line of it must be
                                           a line `./run` prints (see "Placeholders")
    <!-- readme-test: expect: TEXT -->     the block's output must contain TEXT (several
                                           expect markers may stand in one comment, ";" apart)
    <!-- readme-test: status: N -->        the exit status the block must end with (default 0)
    <!-- readme-test: requires: PATH -->   skipped, saying so, when PATH (under the source
                                           directory) does not exist

Markers combine in one comment, separated by " | ", e.g.
<!-- readme-test: expect: Usage: | status: 0 -->.

How a block is run: each line is one command (a trailing backslash continues it; a "# ..."
comment after the command is dropped; "(gdb)" lines and lines of only a comment are not
commands). Commands are run from the source directory with these changes, so that they are fast
and need nothing of the machine's:
  - ./run ARGS, make run ARGS="ARGS" and build/host/tools/gateway-sim/gateway-sim ARGS run the
    runner of BUILD_DIR directly (./run's install and build steps are the builds' own business);
    without --duration they get --fast --duration 40, with one but without --fast, --fast; a
    port given to --web or --gdb becomes 0 (any free one).
  - ctest ... lists the tests it would run (-N) and must list at least one.
  - mosquitto_pub commands go to a gateway this test starts in real time, once it has completed
    its start-up; the block must get a reply for every messageId it sends.

Placeholders: PORT is that gateway's broker port; FILE is the example document. In an output
block, "..." stands for any text and PORT for any port; a virtual time ("  17.600 s]") must
stand in the same column and be within half a second of the sample's.
"""

import os
import re
import shlex
import subprocess
import sys
import threading
import time

SOURCE, BUILD = sys.argv[1], sys.argv[2]
RUNNER = os.path.join(BUILD, "tools/gateway-sim/gateway-sim")
CHECKER = os.path.join(BUILD, "tools/gateway-check/gateway-check")
EXAMPLE = os.path.join(SOURCE, "tests/data/gateway-config.json")
# Wall-clock bounds, generous for a loaded machine.
START_LIMIT = 120
RUN_LIMIT = 300


def blocks(text):
    """(line number, markers, lines) of every indented block, markers a dict."""
    out = []
    lines = text.split("\n")
    markers = {}
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"\s*<!-- readme-test: (.*) -->\s*$", line)
        if m:
            for part in m.group(1).split(" | "):
                key, _, value = part.partition(":")
                markers.setdefault(key.strip(), []).append(value.strip())
            i += 1
            continue
        if line.startswith("    ") and (i == 0 or lines[i - 1].strip() == "" or
                                        lines[i - 1].lstrip().startswith("<!--")):
            start = i
            body = []
            while i < len(lines) and (lines[i].startswith("    ") or lines[i].strip() == ""):
                body.append(lines[i])
                i += 1
            while body and body[-1].strip() == "":
                body.pop()
            indent = min(len(b) - len(b.lstrip()) for b in body if b.strip())
            out.append((start + 1, markers, [b[indent:] for b in body]))
            markers = {}
            continue
        if line.strip():
            markers = {}
        i += 1
    return out


def commands(body):
    """The commands of a block, continuations joined, comments dropped."""
    out = []
    current = ""
    for raw in body:
        line = raw.rstrip()
        if current == "" and (line.lstrip().startswith("#") or line.lstrip().startswith("(gdb)")
                              or not line.strip()):
            continue
        if line.endswith("\\"):
            current += line[:-1] + " "
            continue
        current += line
        # A comment after the command: " # " outside quotes.
        try:
            words = shlex.split(current, comments=True)
        except ValueError:
            words = None
        if words is not None:
            out.append(words)
        current = ""
    return out


def runner_args(args):
    args = list(args)
    # A port the README names is the user's choice; here, with other copies of the suite
    # running at once, the runner takes any free one (0) so that no two runs collide.
    for i, a in enumerate(args[:-1]):
        if a in ("--web", "--gdb") and args[i + 1].isdigit():
            args[i + 1] = "0"
    if "--duration" not in args and not any(a.startswith("--duration=") for a in args):
        args = ["--fast", "--duration", "40"] + args
    elif "--fast" not in args:
        args = ["--fast"] + args
    return args


class Gateway:
    """A gateway on the virtual board in real time, as ./run starts it, for the mosquitto_pub
    blocks and the sample output."""

    def __init__(self):
        self.lines = []
        self.port = None
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([RUNNER], cwd=SOURCE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                m = re.match(r"\[broker\] mosquitto listening on 127\.0\.0\.1:(\d+)$", self.lines[-1])
                if m:
                    self.port = m.group(1)

    def wait(self, pred, limit):
        end = time.time() + limit
        while time.time() < end:
            with self.lock:
                if any(pred(l) for l in self.lines):
                    return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        return False

    def output(self):
        with self.lock:
            return list(self.lines)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


gateway = None


def ready_gateway():
    global gateway
    if gateway is None:
        gateway = Gateway()
    if not gateway.wait(lambda l: "] start-up complete" in l, START_LIMIT):
        raise RuntimeError("the gateway did not complete its start-up:\n" +
                           "\n".join(gateway.output()[-20:]))
    return gateway


def fill(word, port):
    return word.replace("PORT", port or "PORT").replace("FILE", EXAMPLE)


def run_command(words):
    """(status, output) of one command."""
    port = None
    name = words[0]
    if name == "./run":
        words = [RUNNER] + runner_args(words[1:])
    elif name == "make" and len(words) > 1 and words[1] == "run":
        args = []
        for w in words[2:]:
            if w.startswith("ARGS="):
                args = shlex.split(w[5:])
        words = [RUNNER] + runner_args(args)
    elif name == "gateway-sim" or name.endswith("tools/gateway-sim/gateway-sim"):
        words = [RUNNER] + runner_args(words[1:])
    elif name.endswith("tools/gateway-check/gateway-check"):
        words = [CHECKER] + words[1:]
    elif name == "ctest":
        words = [w.replace("build/host", BUILD) for w in words] + ["-N"]
    elif name == "mosquitto_pub":
        port = ready_gateway().port
    words = [fill(w, port) for w in words]
    p = subprocess.run(words, cwd=SOURCE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, errors="replace", timeout=RUN_LIMIT)
    return p.returncode, p.stdout


def check_replies(words_list):
    """Every messageId a block's mosquitto_pub commands sent gets its reply."""
    ids = []
    for words in words_list:
        if words[0] == "mosquitto_pub" and "-m" in words:
            m = re.search(r'"messageId":"([^"]+)"', words[words.index("-m") + 1])
            if m:
                ids.append(m.group(1))
    missing = [i for i in ids
               if not gateway.wait(lambda l, i=i: l.startswith("[reply ") and
                                   '"messageId":"%s"' % i in l, 60)]
    return ["no reply for messageId %s" % i for i in missing]


# A virtual time in a sample line: it must stand in the same column and be within half a second
# of the sample's (in real time the broker's and the server's answers come when they come).
TIME = re.compile(r"( *\d+\.\d{3}) s\]")
TIME_TOLERANCE = 0.5


def output_matcher(line):
    """A predicate: whether a printed line is like the sample line."""
    times = [m.group(1) for m in TIME.finditer(line)]
    rx = ""
    for part in re.split(r"(\.\.\.|PORT| *\d+\.\d{3} s\])", line):
        if part == "...":
            rx += ".*"
        elif part == "PORT":
            rx += r"\d+"
        elif TIME.fullmatch(part):
            rx += r"( *\d+\.\d{3}) s\]"
        else:
            rx += re.escape(part)
    compiled = re.compile(rx + "$")

    def like(printed):
        m = compiled.match(printed)
        return m is not None and all(
            len(got) == len(want) and abs(float(got) - float(want)) <= TIME_TOLERANCE
            for got, want in zip(m.groups(), times))
    return like


def check_output(body):
    g = ready_gateway()
    # The sample reaches the first telemetry and a command's reply: wait for them.
    g.wait(lambda l: l.startswith("[telemetry "), 60)
    problems = []
    printed = g.output()
    for line in body:
        if not line.strip():
            continue
        like = output_matcher(line)
        if not any(like(p) for p in printed):
            problems.append("no line the runner printed is like: " + line)
    return problems


def main():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    failed = 0
    ran = skipped = 0
    output_blocks = []
    for line_no, markers, body in blocks(text):
        first = next((b for b in body if b.strip()), "")
        where = "README.md:%d %s" % (line_no, first.strip()[:70])
        if "skip" in markers:
            print("skipped: %s (%s)" % (where, markers["skip"][0]))
            skipped += 1
            continue
        required = [r for r in markers.get("requires", [])
                    if not os.path.exists(os.path.join(SOURCE, r))]
        if required:
            print("skipped: %s (needs %s, which is not built)" % (where, required[0]))
            skipped += 1
            continue
        if "output" in markers:
            output_blocks.append((where, body))
            continue
        cmds = commands(body)
        if not cmds:
            print("FAILED: %s: no command in the block (mark it skip: REASON)" % where)
            failed += 1
            continue
        expect_status = int(markers.get("status", ["0"])[0])
        expects = [e.strip() for m in markers.get("expect", []) for e in m.split(";") if e.strip()]
        problems = []
        text_out = ""
        try:
            for words in cmds:
                status, out = run_command(words)
                text_out += out
                if words[0] == "ctest" and not re.search(r"Total Tests: [1-9]", out):
                    problems.append("ctest lists no test for: " + " ".join(words[1:-1]))
                if status != expect_status:
                    problems.append("%s: status %d, not %d" % (" ".join(words[:3]), status,
                                                               expect_status))
            if any(w[0] == "mosquitto_pub" for w in cmds):
                problems += check_replies(cmds)
                text_out += "\n".join(gateway.output())
        except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
            problems.append(str(e))
        for e in expects:
            if e not in text_out:
                problems.append("the output does not contain: " + e)
        if problems:
            failed += 1
            print("FAILED: %s\n  %s\n  output's end:\n    %s" %
                  (where, "\n  ".join(problems), "\n    ".join(text_out.splitlines()[-15:])))
        else:
            ran += 1
            print("ok: " + where)
    for where, body in output_blocks:
        try:
            problems = check_output(body)
        except RuntimeError as e:
            problems = [str(e)]
        if problems:
            failed += 1
            print("FAILED: %s\n  %s" % (where, "\n  ".join(problems)))
        else:
            ran += 1
            print("ok: %s (sample output)" % where)
    if gateway is not None:
        gateway.stop()
    print("%d blocks ran as written, %d skipped, %d failed" % (ran, skipped, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
