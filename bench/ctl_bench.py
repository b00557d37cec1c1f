#!/usr/bin/env python3
"""motor485ctl against motor485-sim: the round trip per command, and a burn-in
under line faults in which every command's fate is checked against the
simulator's own monitor.

  ctl_bench.py --ctl PATH --sim PATH [--commands 1000] [--burnin 10000]

Round trip: `--repeat N --json read-position`, the simulator paced (reply bytes
at 9600-baud character time) and not; the figure is ctl's own, from the first
byte written to the reply's sixth byte read. A pseudo-terminal carries the
command at once, so the time to expect here is the reply delay plus the reply's
pacing (five character times after its first byte); on a real 9600-baud line
the seven command bytes and six reply bytes add 13.5 ms.

Burn-in: open and close in runs of 1000 (count 1, so the position sweeps
0..255 and back), the simulator inserting noise bytes and dropping reply
bytes. Each try that ctl reports is paired with the frame the simulator
received and the reply it sent (fault or not). A try counts as silent when ctl
took a reply that is not the one the motor meant to send; a command counts as
lost when the simulator saw a frame that no reported try accounts for.
"""
import argparse
import json
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

CHAR_MS = 10 / 9600 * 1000  # one character, start and stop bits included
WIRE_MS = 13 * CHAR_MS      # seven command bytes and six reply bytes


def percentile(values, share):
    """Nearest rank, as motor485ctl's own summary computes it."""
    ordered = sorted(values)
    rank = max(1, min(len(ordered), math.ceil(share * len(ordered))))
    return ordered[rank - 1]


class Sim:
    def __init__(self, sim, args):
        self.dir = tempfile.mkdtemp(prefix="motor485-ctlbench-")
        self.ports = os.path.join(self.dir, "ports")
        self.log_path = os.path.join(self.dir, "sim.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([sim, "--port-dir", self.ports, "--ports", "1"] + args,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(400):
            if "# ready" in open(self.log_path).read():
                return
            time.sleep(0.05)
        raise SystemExit("the simulator did not start:\n" + open(self.log_path).read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)
        self.log.close()
        return open(self.log_path).read().splitlines()


def run_ctl(ctl, ports, args):
    env = dict(os.environ, MOTOR485_PORT_DIR=ports)
    done = subprocess.run([ctl, "--port", "1", "--json"] + args, env=env,
                          capture_output=True, text=True)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    return done.returncode, lines, done.stderr


def round_trip(ctl, sim, commands, paced, delay):
    s = Sim(sim, ["--motor", "010203", "--reply-delay", str(delay)] + ([] if paced else ["--no-pacing"]))
    start = time.monotonic()
    status, lines, err = run_ctl(ctl, s.ports, ["--repeat", str(commands), "read-position"])
    wall = time.monotonic() - start
    s.stop()
    if status != 0:
        raise SystemExit(f"round trip run failed ({status}): {err}")
    rtts = [l["rtt_ms"] for l in lines if l["type"] == "command"]
    expected = delay + (5 * CHAR_MS if paced else 0)
    return {
        "paced": paced, "n": len(rtts), "median": percentile(rtts, 0.5),
        "p99": percentile(rtts, 0.99), "max": max(rtts), "expected": expected,
        "wire": WIRE_MS + delay, "per_s": len(rtts) / wall,
    }


def bare_loop(sim, commands, paced, delay):
    """The reference: the plainest client there is, on the same line: write
    the frame, read six bytes, check the sum; commands per second."""
    import termios
    import tty
    s = Sim(sim, ["--motor", "010203", "--reply-delay", str(delay)] + ([] if paced else ["--no-pacing"]))
    fd = os.open(os.path.join(s.ports, "com1"), os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    frame = bytes([0x03, 0x02, 0x01, 0x00, 0x01, 0x02, 0x09])
    good = 0
    start = time.monotonic()
    for _ in range(commands):
        os.write(fd, frame)
        reply = b""
        while len(reply) < 6:
            reply += os.read(fd, 6 - len(reply))
        good += (sum(reply[:5]) & 0xFF) == reply[5]
    wall = time.monotonic() - start
    os.close(fd)
    s.stop()
    return {"paced": paced, "n": good, "per_s": commands / wall}


RX = re.compile(r"^\d+\.\d{3} RX ((?:[0-9A-F]{2} ?){7})\s+(\w+) motor 010203: position (\d+) -> (\d+)")
TX = re.compile(r"^\d+\.\d{3} TX ((?:[0-9A-F]{2} ?)+?)(?:  (fault: .*))?$")


def burn_in(ctl, sim, commands, noise, drop, delay, timeout, seed, line=()):
    """line: the line's own faults, as the simulator's options (--echo, ...)."""
    s = Sim(sim, ["--motor", "010203", "--reply-delay", str(delay), "--noise", str(noise),
                  "--drop", str(drop), "--seed", str(seed)] + list(line))
    run = 1000
    outcomes = []  # per command line
    strays = 0
    statuses_ok = True
    start = time.monotonic()
    done = 0
    word = "open"
    while done < commands:
        n = min(run, commands - done)
        status, lines, err = run_ctl(ctl, s.ports, ["--timeout", str(timeout), "--count", "1",
                                                    "--repeat", str(n), word])
        cmd = [l for l in lines if l["type"] == "command"]
        strays += sum(1 for l in lines if l["type"] == "stray")
        summary = [l for l in lines if l["type"] == "summary"]
        failed = sum(1 for l in cmd if not l["ok"])
        # The status and the summary must tell what the lines tell.
        if status != (1 if failed else 0) or len(cmd) != n or not summary or \
                summary[0]["no_reply"] != failed or summary[0]["commands"] != n:
            statuses_ok = False
        outcomes += cmd
        with open(os.path.join(s.dir, "ctl.jsonl"), "a") as keep:
            keep.writelines(json.dumps(l) + "\n" for l in lines)
        done += n
        word = "close" if word == "open" else "open"
    wall = time.monotonic() - start
    lines = s.stop()

    # The simulator's frames and its replies, each in order. It answers every
    # frame for its motor, one reply at a time and in order, so the i-th reply
    # answers the i-th frame even when a late reply comes after the next frame.
    frames = [m for m in map(RX.match, lines) if m]
    replies = [t for t in map(TX.match, lines) if t]

    tries = []
    for o in outcomes:
        for k in range(1, o["tries"] + 1):
            tries.append((o, k, o["ok"] and k == o["tries"]))

    def meant(rx):
        code = int(rx.group(1).split()[3], 16)
        body = [0x03, 0x02, 0x01, code, int(rx.group(4))]
        return " ".join(f"{b:02X}" for b in body + [sum(body) & 0xFF])

    counts = dict(tries=len(tries), frames=len(frames), clean_taken=0, faulted_caught=0,
                  faulted_taken_right=0, silent=0, late_taken=0, clean_missed=0, unanswered=0)
    silent = []
    for i, (o, k, taken) in enumerate(tries):
        if i >= len(frames):
            break
        rx = frames[i]
        if rx.group(1).strip() != o["sent"]:
            silent.append(f"frame mismatch: ctl sent {o['sent']}, simulator got {rx.group(1)}")
            counts["silent"] += 1
            continue
        if i >= len(replies):
            counts["unanswered"] += 1
            continue
        faulted = replies[i].group(2) is not None
        if taken:
            if o["reply"] == meant(rx):
                counts["faulted_taken_right" if faulted else "clean_taken"] += 1
            elif i > 0 and o["reply"] == meant(frames[i - 1]):
                # The simulator answered the try before this one late, after
                # the retry went out: the reply is real, but not this try's.
                counts["late_taken"] += 1
                silent.append(f"late: took {o['reply']}, the reply to the try before, for {meant(rx)}")
            else:
                counts["silent"] += 1
                silent.append(f"took {o['reply']} for {meant(rx)} ({replies[i].group(2)})")
        elif faulted:
            counts["faulted_caught"] += 1
        else:
            counts["clean_missed"] += 1
    commands_failed = sum(1 for o in outcomes if not o["ok"])
    return dict(counts, commands=len(outcomes), failed=commands_failed, strays=strays,
                retries=sum(o["tries"] - 1 for o in outcomes),
                rejected=sum(len(o["rejected"]) for o in outcomes),
                lost=abs(len(tries) - len(frames)), statuses_ok=statuses_ok, silent_list=silent,
                faulted=sum(1 for t in replies if t.group(2)),
                wall=wall, noise=noise, drop=drop, delay=delay, timeout=timeout, seed=seed,
                line=" ".join(line))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ctl", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--commands", type=int, default=1000)
    p.add_argument("--burnin", type=int, default=10000)
    p.add_argument("--reply-delay", type=int, default=20)
    a = p.parse_args()

    print(f"== motor485ctl round trip, {a.commands} commands each (pseudo-terminal)", file=sys.stderr)
    rows = [round_trip(a.ctl, a.sim, a.commands, paced, a.reply_delay) for paced in (True, False)]
    print("| motor485ctl round trip | median | p99 | max | expected on a pseudo-terminal | "
          "on a 9600-baud wire | over expected (median) | commands/s |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        label = f"{r['n']} read-position, {'paced' if r['paced'] else 'no pacing'}, reply delay {a.reply_delay} ms"
        print(f"| {label} | {r['median']:.1f} ms | {r['p99']:.1f} ms | {r['max']:.1f} ms | "
              f"{r['expected']:.1f} ms | {r['wire']:.1f} ms | {r['median'] - r['expected']:+.1f} ms | "
              f"{r['per_s']:.1f} |")

    print(file=sys.stderr)
    print(f"== motor485ctl against a bare read-six-bytes loop, {a.commands} commands each",
          file=sys.stderr)
    print()
    print("| pace, read-position | motor485ctl | bare loop | ratio |")
    print("|---|---|---|---|")
    for r in rows:
        bare = bare_loop(a.sim, a.commands, r["paced"], a.reply_delay)
        print(f"| {'paced' if r['paced'] else 'no pacing'}, reply delay {a.reply_delay} ms | "
              f"{r['per_s']:.1f}/s | {bare['per_s']:.1f}/s | {r['per_s'] / bare['per_s']:.2f}x |")

    if a.burnin <= 0:
        return 0
    print(f"== burn-in, {a.burnin} commands with noise and drops", file=sys.stderr)
    runs = [burn_in(a.ctl, a.sim, a.burnin, noise=0.01, drop=0.01, delay=5, timeout=100, seed=485)]
    print(f"== burn-in, {a.burnin} commands through an echoing adapter with a 16 ms latency "
          "timer, with noise", file=sys.stderr)
    runs.append(burn_in(a.ctl, a.sim, a.burnin, noise=0.01, drop=0, delay=5, timeout=200,
                        seed=486, line=("--echo", "--latency", "16")))
    # Lines on which no reply can come: every command must end reported as
    # failed, none with a reply taken. Shorter, since each try waits out its time.
    faulty = max(a.burnin // 20, 1)
    for seed, fault in ((487, "--silent"), (488, "--baud-mismatch")):
        print(f"== burn-in, {faulty} commands on a line with {fault}", file=sys.stderr)
        runs.append(burn_in(a.ctl, a.sim, faulty, noise=0, drop=0, delay=5, timeout=100,
                            seed=seed, line=(fault,)))
    ok = True
    for b in runs:
        print_burn_in(b)
        ok = ok and b["silent"] == 0 and b["late_taken"] == 0 and b["lost"] == 0 and b["statuses_ok"]
    return 0 if ok else 1


def print_burn_in(b):
    print()
    print(f"Burn-in: {b['commands']} commands (open and close in runs of 1000, count 1), simulator "
          f"paced with reply delay {b['delay']} ms, noise {b['noise']} and drop {b['drop']} per reply "
          f"byte{', ' + b['line'] if b['line'] else ''}, seed {b['seed']}; ctl --timeout "
          f"{b['timeout']} --retries 2; {b['wall']:.0f} s.")
    print()
    print("| burn-in | count |")
    print("|---|---|")
    for label, key in [
        ("commands with a valid reply", None), ("commands without (status 1, reported)", "failed"),
        ("tries reported by ctl", "tries"), ("frames the simulator received", "frames"),
        ("frames no reported try accounts for (lost)", "lost"),
        ("replies the simulator spoiled", "faulted"),
        ("  spoiled, rejected and reported by ctl", "faulted_caught"),
        ("  spoiled, yet the reply ctl took is the one meant", "faulted_taken_right"),
        ("clean replies taken", "clean_taken"), ("clean replies not taken (reported)", "clean_missed"),
        ("frames the simulator did not answer", "unanswered"),
        ("retries", "retries"), ("pieces of rejected bytes reported", "rejected"),
        ("stray-byte lines (between commands)", "strays"),
        ("late reply to the try before taken (a retry sent while the reply was on its way)", "late_taken"),
        ("**silent: a wrong reply taken as valid**", "silent"),
    ]:
        value = b["commands"] - b["failed"] if key is None else b[key]
        print(f"| {label} | {value} |")
    print(f"| exit status and summary agree with the lines | {'yes' if b['statuses_ok'] else 'NO'} |")
    for s in b["silent_list"][:20]:
        print(f"  silent: {s}")


if __name__ == "__main__":
    sys.exit(main())
