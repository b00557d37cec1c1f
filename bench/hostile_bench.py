#!/usr/bin/env python3
"""motor485ctl's memory and its SIGTERM-to-exit time under hostile serial
servers on 127.0.0.1, set against the same tool on an idle line measured in
the same run: an RFC 2217 server that negotiates and then turns options on
and off without end while it reads 100 bytes a second (the storm), one that
asks for the options as they are without end (nothing owed, the line stays
open), a raw server that floods, and one that trickles 200 KB/s. Each server is met by
`monitor` and by a `--repeat` run of read-position, for --seconds each (or
until the run ends by itself, with its reason); then SIGTERM.

  hostile_bench.py --ctl MOTOR485CTL [--seconds 60] [--limit-mb 1024] [--only TEXT]

--only runs the reference and the runs whose name holds TEXT (the trickle
needs --seconds 340 to send 64 MiB).

Prints one table: peak resident memory (kB) and its ratio to the idle
line's peak, how much the server sent, how the run ended and the time from
SIGTERM to exit.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "network"))
import test_hostile_servers as hostile  # noqa: E402  the servers themselves


def idle(conn):
    """Says nothing, closes nothing."""
    while True:
        time.sleep(1)
        yield 0


def measure(ctl, server, scheme, args, seconds, limit_kb):
    """One run: peak kB, MiB sent, the end, ms from SIGTERM to exit (None
    when the run ended first)."""
    url = f"{scheme}://127.0.0.1:{server.port}"
    proc = subprocess.Popen([ctl, "--device", url, "--json"] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    lines = []
    last = {}

    def read():
        for line in proc.stdout:
            lines.append(len(line))
            if '"type":"port"' in line:
                last["port"] = json.loads(line).get("failure")

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    peak = 0
    started = time.monotonic()
    stop_ms = None
    killed = False
    while proc.poll() is None:
        kb = hostile.rss_kb(proc.pid) or 0
        peak = max(peak, kb)
        if kb > limit_kb:
            proc.kill()
            killed = True
            break
        if time.monotonic() - started >= seconds:
            termed = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            # The samples go on: the exit may still cost memory.
            while proc.poll() is None and time.monotonic() - termed < 300:
                peak = max(peak, hostile.rss_kb(proc.pid) or 0)
                time.sleep(0.005)
            stop_ms = (time.monotonic() - termed) * 1000
            break
        time.sleep(0.05)
    ran_s = time.monotonic() - started
    proc.wait()
    reader.join(5)
    if killed:
        end = f"killed at {limit_kb // 1024} MB after {ran_s:.0f} s"
    elif stop_ms is None:
        end = f"ended by itself after {ran_s:.1f} s: {last.get('port') or proc.returncode}"
    else:
        end = f"SIGTERM, exit {proc.returncode}"
    return peak, server.sent / 2**20, end, stop_ms, max(lines, default=0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctl", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--limit-mb", type=int, default=1024)
    parser.add_argument("--only", default="")
    options = parser.parse_args()
    limit_kb = options.limit_mb * 1024

    monitor = ["monitor"]
    repeat = ["--repeat", "1000000", "--interval", "100", "read-position"]
    runs = [
        ("idle line (reference)", idle, None, "tcp", monitor),
        ("storm, monitor", hostile.option_storm, 100, "rfc2217", monitor),
        ("storm, --repeat", hostile.option_storm, 100, "rfc2217", repeat),
        ("requests for options as they are, monitor", hostile.requests_forever, 100, "rfc2217",
         monitor),
        ("requests for options as they are, --repeat", hostile.requests_forever, 100, "rfc2217",
         repeat),
        ("flood, monitor", hostile.flood, None, "tcp", monitor),
        ("flood, --repeat", hostile.flood, None, "tcp", repeat),
        ("trickle 200 KB/s, monitor", hostile.trickle, None, "tcp", monitor),
        ("trickle 200 KB/s, --repeat", hostile.trickle, None, "tcp", repeat),
    ]
    rows = []
    reference = None
    runs = [run for i, run in enumerate(runs) if i == 0 or options.only in run[0]]
    for name, behaviour, reads, scheme, args in runs:
        server = hostile.Server(behaviour, reads)
        try:
            seconds = min(options.seconds, 10) if reference is None else options.seconds
            peak, sent, end, stop_ms, longest = measure(options.ctl, server, scheme, args,
                                                        seconds, limit_kb)
        finally:
            server.close()
        if reference is None:
            reference = peak
        rows.append((name, peak, peak / reference, sent, end, stop_ms, longest))
        print(f"{name}: peak {peak} kB, sent {sent:.0f} MiB, {end}", file=sys.stderr)

    print(f"\n| run ({options.seconds:.0f} s each) | peak RSS kB | ratio to idle | server sent MiB "
          f"| end | SIGTERM to exit ms | longest output line |")
    print("|---|---|---|---|---|---|---|")
    for name, peak, ratio, sent, end, stop_ms, longest in rows:
        stop = f"{stop_ms:.0f}" if stop_ms is not None else "-"
        print(f"| {name} | {peak} | {ratio:.2f} | {sent:.0f} | {end} | {stop} | {longest} |")


if __name__ == "__main__":
    main()
