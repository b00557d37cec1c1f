#!/usr/bin/env python3
"""Round trips through a serial server against the same line reached
directly: motor485ctl's read-position to motor485-sim's pseudo-terminal, and
through Debian's ser2net in front of that terminal in RFC 2217 and raw TCP
modes, set up as the README advises and with ser2net's defaults (which wait
for more characters before sending), in blocks that take turns so that the
machine's load falls on all lines alike.

  server_bench.py --ctl PATH --sim PATH [--commands 1000] [--block 100]

The figure is ctl's own round trip, from the first byte written to the
reply's sixth byte read; the simulator answers after 20 ms, paced at 9600
baud. A command without a valid reply counts as lost.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from ctl_bench import percentile  # noqa: E402
from e2e_support import Ser2net  # noqa: E402


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ctl", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--commands", type=int, default=1000)
    p.add_argument("--block", type=int, default=100)
    args = p.parse_args()
    if not (shutil.which("ser2net") or os.path.exists("/usr/sbin/ser2net")):
        raise SystemExit("ser2net is missing (scripts/lib.sh installs it)")

    work = tempfile.mkdtemp(prefix="motor485-serverbench-")
    ports = os.path.join(work, "ports")
    log = open(os.path.join(work, "sim.log"), "w")
    sim = subprocess.Popen([args.sim, "--port-dir", ports, "--ports", "1", "--motor", "010203",
                            "--reply-delay", "20"], stdout=log, stderr=subprocess.STDOUT)
    servers = []
    try:
        for _ in range(400):
            if "# ready" in open(os.path.join(work, "sim.log")).read():
                break
            time.sleep(0.05)
        device = os.path.realpath(os.path.join(ports, "com1"))
        env = dict(os.environ)
        lines = {"direct": device}
        for mode in ("rfc2217", "tcp"):
            for prompt in (True, False):
                server = Ser2net(device, mode, work, env, prompt=prompt)
                servers.append(server)
                lines[(mode, prompt)] = server.url
        rtts = {name: [] for name in lines}
        lost = {name: 0 for name in lines}
        done = 0
        while done < args.commands:
            count = min(args.block, args.commands - done)
            for name, target in lines.items():
                run = subprocess.run([args.ctl, "--device", target, "--json", "--retries", "0",
                                      "--repeat", str(count), "read-position"],
                                     capture_output=True, text=True)
                replied = 0
                for line in run.stdout.splitlines():
                    record = json.loads(line)
                    if record.get("type") == "command" and record.get("ok"):
                        rtts[name].append(record["rtt_ms"])
                        replied += 1
                lost[name] += count - replied
                # ser2net lets go of the terminal a moment after its client
                # has gone; until then it would read the next line's replies.
                time.sleep(0.3)
            done += count
    finally:
        for server in servers:
            server.stop()
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=20)
        log.close()
        shutil.rmtree(work, ignore_errors=True)

    base = median(rtts["direct"])
    print("%-28s %8s %8s %8s %6s" % ("line", "median", "p99", "ratio", "lost"))
    labels = (("direct", "pseudo-terminal directly"),
              (("rfc2217", True), "ser2net, RFC 2217"), (("tcp", True), "ser2net, raw TCP"),
              (("rfc2217", False), "RFC 2217, ser2net defaults"),
              (("tcp", False), "raw TCP, ser2net defaults"))
    for name, label in labels:
        values = rtts[name]
        if not values:
            print("%-28s %8s %8s %8s %6d" % (label, "-", "-", "-", lost[name]))
            continue
        print("%-28s %6.1f ms %6.1f ms %7.2fx %6d" % (label, median(values),
                                                        percentile(values, 0.99),
                                                        median(values) / base, lost[name]))
    print("%d commands per line, in blocks of %d taking turns; ser2net as the README advises\n"
          "(tcp(nodelay), chardelay: false), then with its defaults" % (args.commands, args.block))
    return 0 if all(v == 0 for v in lost.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
